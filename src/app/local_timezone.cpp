#include "app/local_timezone.hpp"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

namespace kesa::app {

std::string local_timezone_name() {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
    if (!zone)
        return "UTC";
    icu::UnicodeString id;
    zone->getID(id);
    std::string name;
    id.toUTF8String(name);
    // ICU answers "Etc/Unknown" when the host gives nothing it recognises.
    if (name.empty() || name == "Etc/Unknown")
        return "UTC";
    return name;
}

}  // namespace kesa::app
