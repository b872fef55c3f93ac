#pragma once

// What the publisher refuses or cannot do, with a message for the vendor.

#include <string>

#include "common/base/KmException.h"

namespace qbpublish {

class EPublishError : public km::Exception {
  public:
    explicit EPublishError(const std::string& message) : km::Exception(message) {}
    KM_EXCEPTION_CLASS_NAME(EPublishError)
};

}  // namespace qbpublish
