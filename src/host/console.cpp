#include "console.h"

#include <plog/Appenders/ConsoleAppender.h>
#include <plog/Formatters/TxtFormatter.h>

#include <cstdio>

namespace tavrin::qx {

plog::IAppender& consoleAppender() {
    static plog::ConsoleAppender<plog::TxtFormatter> appender;
    return appender;
}

void printLine(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void printError(std::string_view message) {
    std::fputs("qxhost: error: ", stderr);
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace tavrin::qx
