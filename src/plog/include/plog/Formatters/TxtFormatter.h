/*
 * Turns a record into one line of text, with its time in UTC or local time as the template flag
 * selects.
 */
#pragma once

#include <plog/Record.h>
#include <plog/Util.h>

#include <iomanip>

namespace plog {

// "YYYY-MM-DD HH:MM:SS.mmm SEVER [tid] [func@line] message\n"
template <bool useUtcTime>
class TxtFormatterImpl {
public:
    static util::nstring header() { return util::nstring(); }

    static util::nstring format(const Record& record) {
        tm t{};
        if (useUtcTime) {
            util::gmtime_s(&t, &record.getTime().time);
        } else {
            util::localtime_s(&t, &record.getTime().time);
        }

        util::nostringstream ss;
        // tm counts years from 1900 and months from 0. setw lasts for one field while setfill
        // stays, so 7 milliseconds print as 007.
        ss << t.tm_year + 1900 << "-" << std::setfill('0') << std::setw(2) << t.tm_mon + 1 << "-"
           << std::setw(2) << t.tm_mday << " " << std::setw(2) << t.tm_hour << ":" << std::setw(2)
           << t.tm_min << ":" << std::setw(2) << t.tm_sec << "." << std::setw(3)
           << static_cast<int>(record.getTime().millitm) << " ";
        // The fill must return to spaces, or WARN would come out as WARN0; left alignment puts the
        // padding after the name.
        ss << std::setfill(' ') << std::setw(5) << std::left
           << severityToString(record.getSeverity()) << " ";
        ss << "[" << record.getTid() << "] ";
        ss << "[" << record.getFunc() << "@" << record.getLine() << "] ";
        ss << record.getMessage() << "\n";
        return ss.str();
    }
};

using TxtFormatter = TxtFormatterImpl<false>;
using TxtFormatterUtcTime = TxtFormatterImpl<true>;

}  // namespace plog
