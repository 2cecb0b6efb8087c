#pragma once

#include <chrono>
#include <log/log.hpp>
#include <string>

namespace logging {

// One output line, newline included: RFC 3339 UTC time with microseconds, level, target,
// message, then name=value fields. A value that is empty or holds blanks, '"', '\', '=' or
// control characters is written in double quotes with \" \\ \n \r \t and \xHH escapes; control
// characters in the message are escaped the same way (without quotes), so that an event is
// always exactly one line and steers no terminal. Control characters are those of C0, DEL and
// those of C1 (U+0080..U+009F, escaped by their code: U+009B as \x9b). colour: the level in ANSI
// colours.
std::string format_line(const Event& event, std::chrono::system_clock::time_point time,
                        bool colour);

}  // namespace logging
