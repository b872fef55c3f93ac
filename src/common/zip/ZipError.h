#pragma once

// The one exception of unpacking (KmZipper.h lists its texts), apart so that
// the pieces of the extraction throw it without knowing the whole of it.

#include <string>

#include "common/base/KmException.h"

namespace km {

// A failed extraction. The message is one of the fixed texts below or the
// decoder's or file system's own message.
class EZipError : public Exception {
  public:
    explicit EZipError(std::string message);
    KM_EXCEPTION_CLASS_NAME(EZipError)

    // The fixed text the message begins with (one of the texts below, which
    // a catalogue may translate), "" for the decoder's or file system's own.
    const std::string& FixedText() const { return fFixedText; }

  private:
    std::string fFixedText;
};

}  // namespace km
