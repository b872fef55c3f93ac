#pragma once

// A port on 127.0.0.1 that refuses connections for as long as the object
// lives: bound, but not listening (a proxy or server that is down).

namespace kmtest {

class RefusingPort {
  public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int Port() const { return fPort; }

  private:
    int fSocket;
    int fPort = 0;
};

}  // namespace kmtest
