#include "support/TimeCheck.h"

#include "quorbel/integrity/PublishedTime.h"
#include "support/FuzzCheck.h"

namespace kmfuzz {

void CheckTimeText(const std::string& text) {
    if (!qb::IsPublishedTime(text)) {
        return;
    }
    const std::string read = qb::PublishedTimeOf(qb::PublishedTimePoint(text));
    FuzzCheck(read == text, "the time \"" + text + "\" reads as " + read);
}

}  // namespace kmfuzz
