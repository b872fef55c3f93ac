/*
 * Reads and writes UTC times in the fixed form YYYY-MM-DDTHH:MM:SSZ. ParsePublishedTime checks the
 * form character by character, then the calendar date, the clock fields and the year range.
 * PublishedTimePoint and IsPublishedTime both go through it. Writing floors the time to whole
 * seconds and formats it with gmtime_r and strftime.
 */
#include "quorbel/integrity/PublishedTime.h"

#include <ctime>

#include "common/base/NumberText.h"

namespace qb {
namespace {

// The years a published time may name: the system clock's time points reach
// from 1677 to 2262, and nothing the vendor publishes lies before 1970.
constexpr int kFirstYear = 1970;
constexpr int kLastYear = 2261;

// The number of count digits at at (text holds digits there).
int Digits(const std::string& text, size_t at, size_t count) {
    // Callers check the form first, so the digits always parse, and 0 is only a fallback.
    return km::ParseDigits<int>(std::string_view(text).substr(at, count)).value_or(0);
}

}  // namespace

std::optional<std::chrono::sys_seconds> ParsePublishedTime(const std::string& text) {
    // Each 'd' must be an ASCII digit, and every other character must match exactly, so a
    // lower-case 't' or 'z' is refused.
    static const std::string form = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != form.size()) {
        return std::nullopt;
    }
    for (size_t i = 0; i < form.size(); ++i) {
        const bool ok = form[i] == 'd' ? text[i] >= '0' && text[i] <= '9' : text[i] == form[i];
        if (!ok) {
            return std::nullopt;
        }
    }
    using namespace std::chrono;
    const int year = Digits(text, 0, 4);
    const year_month_day day{std::chrono::year(year),
                             month(static_cast<unsigned>(Digits(text, 5, 2))),
                             std::chrono::day(static_cast<unsigned>(Digits(text, 8, 2)))};
    const int hour = Digits(text, 11, 2);
    const int minute = Digits(text, 14, 2);
    const int second = Digits(text, 17, 2);
    // day.ok() rejects a 30th of February or a day 00. A second of 60 and an hour of 24 are
    // refused too.
    if (year < kFirstYear || year > kLastYear || !day.ok() || hour > 23 || minute > 59 ||
        second > 59) {
        return std::nullopt;
    }
    return sys_days(day) + hours(hour) + minutes(minute) + seconds(second);
}

std::chrono::sys_seconds PublishedTimePoint(const std::string& text) {
    // A text that does not parse maps to the epoch.
    return ParsePublishedTime(text).value_or(std::chrono::sys_seconds{});
}

bool IsPublishedTime(const std::string& text) {
    return ParsePublishedTime(text).has_value();
}

std::string PublishedTimeOf(std::chrono::system_clock::time_point time) {
    return PublishedTimeOf(std::chrono::floor<std::chrono::seconds>(time));
}

std::string PublishedTimeOf(std::chrono::sys_seconds time) {
    const std::time_t seconds = static_cast<std::time_t>(time.time_since_epoch().count());
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace qb
