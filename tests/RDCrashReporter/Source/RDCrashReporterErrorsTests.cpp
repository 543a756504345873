/*
 * Checks how the reporter hands errors to its caller, and two small value types, the UUID and the
 * date, by the text they print. The populate functions fill an optional error that the caller
 * owns, with the reporter's own domain and code outside and, for a POSIX or Mach failure, the
 * system's error nested inside. A table of captureless lambdas runs each of them with an
 * out-parameter and without one. The date cases are a second table, chosen at the ends of the
 * range and where calendar arithmetic turns.
 */
#include "RDCrashReporter/Source/RDCrashReporterErrors.h"

#include "RDCrashReporter/Source/Foundation/RDCrashDate.h"
#include "RDCrashReporter/Source/Foundation/RDCrashUUID.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace {

TEST(CrashReporterErrors, PopulateErrorFillsDomainCodeAndDescriptionWithoutUnderlyingError) {
    // The caller's optional starts empty; the populate call is what gives it a value, so the check
    // that it holds one comes before any use of it.
    std::optional<RDCrashError> error;
    rdcrash_populate_error(&error, RDCrashReporterErrorResourceBusy, "busy", std::nullopt);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "RDCrashReporterErrorDomain");
    // Written as a bare number so that renumbering the codes fails here: callers outside the
    // library may compare against the value.
    EXPECT_EQ(error->code(), 3);
    EXPECT_EQ(error->localizedDescription(), "busy");
    EXPECT_EQ(error->underlyingError(), nullptr);
}

// Each way the reporter reports an error, with the error it stores: its code and its underlying error, if any.
struct PopulateCase {
    // Names the case in the trace of a failing check.
    const char* name;
    // A plain function pointer, so the lambdas in the table must capture nothing.
    void (*populate)(std::optional<RDCrashError>* error);
    std::int64_t code;
    // Null means that no underlying error is expected, and underlyingCode is then not looked at.
    const char* underlyingDomain;
    std::int64_t underlyingCode;
};

// The reporter's own functions take any code, while the POSIX and Mach ones fix the outer code to
// the operating system error and put the number they are given into the nested error.
const PopulateCase populateCases[] = {
    {"reporter error",
     [](std::optional<RDCrashError>* error) {
         rdcrash_populate_error(error, RDCrashReporterErrorCrashReportInvalid, "described", std::nullopt);
     },
     RDCrashReporterErrorCrashReportInvalid, nullptr, 0},
    {"reporter error over another",
     [](std::optional<RDCrashError>* error) {
         rdcrash_populate_error(error, RDCrashReporterErrorUnknown, "described", RDCrashError("Elsewhere", 12));
     },
     RDCrashReporterErrorUnknown, "Elsewhere", 12},
    {"POSIX error", [](std::optional<RDCrashError>* error) { rdcrash_populate_posix_error(error, EIO, "described"); },
     RDCrashReporterErrorOperatingSystem, RDCrashPOSIXErrorDomain, EIO},
    {"Mach error", [](std::optional<RDCrashError>* error) { rdcrash_populate_mach_error(error, 5, "described"); },
     RDCrashReporterErrorOperatingSystem, RDCrashMachErrorDomain, 5},
};

TEST(CrashReporterErrors, EachPopulateFunctionStoresItsErrorWhereGivenAnOutParameterAndOnlyReturnsWithoutOne) {
    // In this style the child is the test program started afresh, which runs this test again up to
    // its own EXPECT_EXIT; the checks before it are therefore repeated in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const PopulateCase& entry : populateCases) {
        SCOPED_TRACE(entry.name);
        // An earlier error in the out-parameter is replaced.
        std::optional<RDCrashError> error = RDCrashError("Earlier", 99, "earlier");
        entry.populate(&error);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), RDCrashReporterErrorDomain);
        EXPECT_EQ(error->code(), entry.code);
        EXPECT_EQ(error->localizedDescription(), "described");
        // The two branches keep a missing nested error apart from a wrong one. The pointer is
        // asserted before its domain and code are read.
        if (entry.underlyingDomain == nullptr) {
            EXPECT_EQ(error->underlyingError(), nullptr);
        } else {
            ASSERT_NE(error->underlyingError(), nullptr);
            EXPECT_EQ(error->underlyingError()->domain(), entry.underlyingDomain);
            EXPECT_EQ(error->underlyingError()->code(), entry.underlyingCode);
        }
        // Without one there is nowhere to store the error: the call touches nothing and returns.
        EXPECT_EXIT(
            {
                entry.populate(nullptr);
                std::exit(0);
            },
            testing::ExitedWithCode(0), "");
    }
}

TEST(CrashReporterErrors, PosixFailureIsAnOperatingSystemErrorOverThePosixError) {
    std::optional<RDCrashError> error;
    rdcrash_populate_posix_error(&error, EIO, "Could not open the report");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), RDCrashReporterErrorDomain);
    EXPECT_EQ(error->code(), RDCrashReporterErrorOperatingSystem);
    EXPECT_EQ(error->localizedDescription(), "Could not open the report");
    ASSERT_NE(error->underlyingError(), nullptr);
    // The domain is spelled out here, where the table above uses the constant, so a change to the
    // constant's text does not go unnoticed.
    EXPECT_EQ(error->underlyingError()->domain(), "NSPOSIXErrorDomain");
    EXPECT_EQ(error->underlyingError()->code(), EIO);
    // The nested error carries the system's code alone; the description given by the caller
    // belongs to the outer error.
    EXPECT_FALSE(error->underlyingError()->localizedDescription());
}

TEST(CrashReporterErrors, MachFailureIsAnOperatingSystemErrorOverTheMachReturnCode) {
    std::optional<RDCrashError> error;
    rdcrash_populate_mach_error(&error, 5, "Failed to swap mach exception ports");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "RDCrashReporterErrorDomain");
    EXPECT_EQ(error->code(), RDCrashReporterErrorOperatingSystem);
    EXPECT_EQ(error->localizedDescription(), "Failed to swap mach exception ports");
    ASSERT_NE(error->underlyingError(), nullptr);
    EXPECT_EQ(error->underlyingError()->domain(), "NSMachErrorDomain");
    EXPECT_EQ(error->underlyingError()->code(), 5);
    EXPECT_FALSE(error->underlyingError()->localizedDescription());
}

TEST(CrashReporterErrors, MisuseExceptionCarriesItsName) {
    EXPECT_STREQ(RDCrashReporterException::name, "RDCrashReporterException");
    // Thrown as its own type and caught as std::logic_error, so a program can handle misuse
    // without knowing the reporter's type.
    EXPECT_THROW(throw RDCrashReporterException("enabled twice"), std::logic_error);
}

TEST(CrashReporterFoundation, UUIDTextIsUpperCaseHexadecimalInFiveGroups) {
    // Sixteen bytes in the order they are printed, grouped as 4, 2, 2, 2 and 6 bytes. The values
    // from aa on show the upper case.
    const RDCrashUUID uuid({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee,
                            0xff});
    EXPECT_EQ(uuid.string(), "00112233-4455-6677-8899-AABBCCDDEEFF");
}

struct DateCase {
    std::int64_t seconds;
    const char* description;
};

// Lets GoogleTest show a failing date by its seconds rather than by the bytes of the struct, which
// hold a pointer.
void PrintTo(const DateCase& dateCase, std::ostream* stream) { *stream << dateCase.seconds; }

class DateDescription : public testing::TestWithParam<DateCase> {};

TEST_P(DateDescription, IsTheUTCCalendarDateAndTime) {
    EXPECT_EQ(RDCrashDate(GetParam().seconds).description(), GetParam().description);
}

// 951782400 is the leap day of 2000, a century year that has one because 400 divides it. For -1
// the day has to be rounded down: day -1 and 86399 seconds give 23:59:59, where rounding towards
// zero would stay in 1970. The largest value needs a year of twelve digits.
INSTANTIATE_TEST_SUITE_P(
    Dates, DateDescription,
    testing::Values(DateCase{0, "1970-01-01 00:00:00 +0000"}, DateCase{951782400, "2000-02-29 00:00:00 +0000"},
                    DateCase{1797059945, "2026-12-12 07:19:05 +0000"}, DateCase{-1, "1969-12-31 23:59:59 +0000"},
                    DateCase{std::numeric_limits<std::int64_t>::max(), "292277026596-12-04 15:30:07 +0000"}));

// A plain cast of the largest unsigned value would give -1 and so a date in 1969; the conversion
// stops at the largest signed value instead.
TEST(CrashReporterFoundation, UnsignedSecondsBeyondTheSignedRangeStayAtItsEnd) {
    EXPECT_EQ(RDCrashDate::fromUnsignedSeconds(std::numeric_limits<std::uint64_t>::max()).secondsSince1970(),
              std::numeric_limits<std::int64_t>::max());
}

} // namespace
