#include <gtest/gtest.h>
#include <plog/Appenders/ConsoleAppender.h>
#include <plog/Formatters/TxtFormatter.h>
#include <plog/Init.h>
#include <plog/Log.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace {

// The logger is a process-wide static that can never be reset, so every case that
// touches it runs in a fresh child process and reports through its exit code.
class CollectingAppender : public plog::IAppender {
public:
    void write(const plog::Record& record) override { messages.emplace_back(record.getMessage()); }
    std::vector<std::string> messages;
};

void exitWith(bool ok) {
    std::exit(ok ? 0 : 1);
}

class LoggerProcess : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LoggerProcess, RecordBeforeInitIsDroppedUnevaluated) {
    EXPECT_EXIT(
        {
            int evaluations = 0;
            PLOG_FATAL << ++evaluations;
            PLOG_NONE << ++evaluations;
            exitWith(evaluations == 0 && plog::get() == nullptr);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LoggerProcess, InitPassesRecordsUpToItsSeverity) {
    EXPECT_EXIT(
        {
            static CollectingAppender appender;
            plog::init(plog::info, &appender);
            int verboseEvaluations = 0;
            PLOG_NONE << "none";
            PLOG_ERROR << "error";
            PLOG_INFO << "info";
            PLOG_DEBUG << "debug" << ++verboseEvaluations;
            PLOG_VERBOSE << "verbose";
            exitWith(verboseEvaluations == 0 &&
                     appender.messages == std::vector<std::string>{"none", "error", "info"});
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LoggerProcess, SecondInitKeepsSeverityAndAddsAppender) {
    EXPECT_EXIT(
        {
            static CollectingAppender first;
            static CollectingAppender second;
            plog::init(plog::warning, &first);
            plog::init(plog::verbose, &first);
            plog::init(plog::verbose, &second);
            PLOG_INFO << "dropped";
            PLOG_WARNING << "kept";
            exitWith(plog::get()->getMaxSeverity() == plog::warning &&
                     first.messages == std::vector<std::string>{"kept", "kept"} &&
                     second.messages == std::vector<std::string>{"kept"});
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LoggerProcess, InitWithoutAppenderFixesSeverity) {
    EXPECT_EXIT(
        {
            static CollectingAppender appender;
            plog::init(plog::error, nullptr);
            plog::init(plog::verbose, &appender);
            PLOG_WARNING << "dropped";
            LOG_ERROR << "kept";
            exitWith(appender.messages == std::vector<std::string>{"kept"});
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Record, CarriesWhereItWasMadeAndItsPieces) {
    const char* missing = nullptr;
    plog::Record record(plog::warning, "void ns::Cls::run(int) const", 42, "file.cpp", nullptr, 0);
    record << "a" << 1 << ' ' << std::string("b") << missing;

    EXPECT_STREQ(record.getMessage(), "a1 b(null)");
    EXPECT_STREQ(record.getFunc(), "ns::Cls::run");
    EXPECT_EQ(record.getLine(), 42u);
    EXPECT_STREQ(record.getFile(), "file.cpp");
    EXPECT_EQ(record.getSeverity(), plog::warning);
    EXPECT_EQ(record.getTid(), plog::util::gettid());
}

TEST(Severity, NamesRoundTrip) {
    for (int s = plog::none; s <= plog::verbose; ++s) {
        const auto severity = static_cast<plog::Severity>(s);
        EXPECT_EQ(plog::severityFromString(plog::severityToString(severity)), severity);
    }
    EXPECT_EQ(plog::severityFromString("warning"), plog::warning);
    EXPECT_EQ(plog::severityFromString("x"), plog::none);
}

TEST(TxtFormatter, LaysOutOneLine) {
    plog::Record record(plog::info, "int main(int, char**)", 7, "", nullptr, 0);
    record << "hello";
    const std::string line = plog::TxtFormatterUtcTime::format(record);
    const std::regex layout(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} INFO  \[\d+\] \[main@7\] hello\n)");
    EXPECT_TRUE(std::regex_match(line, layout)) << line;
    EXPECT_EQ(plog::TxtFormatter::header(), "");
}

}  // namespace
