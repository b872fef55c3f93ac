#include "common/zip/ZipError.h"

#include "common/base/Translate.h"

namespace km {

namespace {

// The extraction's own texts; a message that begins with one carries it as
// its fixed text.
constexpr const char* kFixedTexts[] = {
    TrNoop("Unable to create directory"),
    TrNoop("Directory does not exist"),
    TrNoop("Unhandled Archive Type"),
    TrNoop("Cannot extract file - newer version required"),
    TrNoop("Cannot extract file - unsupported compression method"),
    TrNoop("Cannot extract file - invalid password"),
    TrNoop("Failed CRC Check"),
    TrNoop("Cannot extract file - not enough free space"),
    TrNoop("Cannot extract file - unsafe path"),
};

}  // namespace

EZipError::EZipError(std::string message) : Exception(std::move(message)) {
    for (const char* fixed : kFixedTexts) {
        if (Message().starts_with(fixed)) {
            fFixedText = fixed;
            break;
        }
    }
}

}  // namespace km
