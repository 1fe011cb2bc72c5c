#include <gtest/gtest.h>

#include <string>

#include "qx/errors.h"
#include "test_module/test_module.h"

namespace tavrin::qx {
namespace {

struct NamedCode {
    QXErrc code;
    int value;
};

constexpr NamedCode kCodes[] = {
    {QXErrc::Success, 0},
    {QXErrc::LoadFailed, 1},
    {QXErrc::SaveFailed, 2},
    {QXErrc::NotAvailable, 4},
    {QXErrc::OperationFailed, 6},
    {QXErrc::FileNotFound, 9},
    {QXErrc::HandlerNotFound, 13},
    {QXErrc::InvalidArgument, 15},
    {QXErrc::NotLoaded, 16},
    {QXErrc::AlreadyExists, 19},
    {QXErrc::FileExists, 21},
    {QXErrc::NotSupported, 23},
    {QXErrc::AlreadyInitialized, 24},
    {QXErrc::AlreadyRunning, 25},
    {QXErrc::BaseConfigMissing, 26},
    {QXErrc::SolutionNotFound, 29},
    {QXErrc::InstanceLoaded, 30},
    {QXErrc::NotFound, 31},
    {QXErrc::ReadOnly, 32},
    {QXErrc::NotInitialized, 33},
    {QXErrc::NoSolution, 40},
    {QXErrc::NotInRegistry, 42},
    {QXErrc::RuntimeNotRunning, 76},
};

TEST(ErrorsTest, EveryCodeHasItsNumberAndAMessageOfItsOwn) {
    for (const auto& [code, value] : kCodes) {
        SCOPED_TRACE(value);
        const std::error_code made = code;
        EXPECT_EQ(made.value(), value);
        EXPECT_EQ(&made.category(), &qx_category());
        EXPECT_EQ(made.message().find("Unknown"), std::string::npos);
    }
}

TEST(ErrorsTest, AValueWithoutAnEnumeratorIsReportedAsUnknown) {
    EXPECT_STREQ(qx_category().name(), "qx");
    EXPECT_EQ(make_error_code(static_cast<QXErrc>(3)).message(), "Unknown error 3");
}

TEST(ErrorsTest, CodesCompareByValueAndCategory) {
    const std::error_code code = QXErrc::AlreadyRunning;
    EXPECT_EQ(code, QXErrc::AlreadyRunning);
    EXPECT_NE(code, QXErrc::NotFound);
    EXPECT_NE(code, std::error_code(25, std::generic_category()));
}

TEST(ErrorsTest, UnexpectedCarriesTheCode) {
    const expected<int> failed = unexpected(QXErrc::ReadOnly);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), QXErrc::ReadOnly);
    EXPECT_THROW((void)failed.value(), tl::bad_expected_access<std::error_code>);
}

TEST(ErrorsTest, CodesMadeInAnotherModuleCompareEqualHere) {
    auto* makeModuleError = test::moduleFunction<test::MakeModuleErrorFn>("qxTestMakeModuleError");
    auto* isNotInRegistry = test::moduleFunction<test::IsNotInRegistryFn>("qxTestIsNotInRegistry");
    ASSERT_NE(makeModuleError, nullptr) << dlerror();
    ASSERT_NE(isNotInRegistry, nullptr) << dlerror();

    std::error_code fromModule;
    makeModuleError(&fromModule);
    EXPECT_EQ(fromModule, QXErrc::NotInRegistry);

    const std::error_code fromHere = QXErrc::NotInRegistry;
    const std::error_code other = QXErrc::NotFound;
    EXPECT_TRUE(isNotInRegistry(&fromHere));
    EXPECT_FALSE(isNotInRegistry(&other));
}

}  // namespace
}  // namespace tavrin::qx
