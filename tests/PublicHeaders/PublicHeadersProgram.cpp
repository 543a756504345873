// A host program with names of its own as common as the libraries' words, in the global namespace, that then
// includes every public header of the analytics client and of the crash reporter and uses both: it compiles only
// while those headers declare none of these names there (and include none of the libraries' internal headers).
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

template <typename Value>
class Result {
public:
    explicit Result(Value value) : m_value(value) {}
    Value value() const { return m_value; }

private:
    Value m_value;
};
struct Error {
    std::string message;
};
using Value = double;
template <typename Element>
using Queue = std::vector<Element>;
struct Storage {
    std::string folder;
};
using Clock = std::chrono::steady_clock;
enum class Status { ok, failed };
struct Options {
    bool verbose = false;
};
struct Config {
    std::string name;
};
struct Logger {
    void log(const std::string& line) const { std::puts(line.c_str()); }
};
using SystemClock = std::chrono::system_clock;
struct ManualClock {};
struct MainLoop {};
struct MainLoopTimer {};
using RuntimeTask = int;
struct Timer {};
struct Task {};
struct Event {};
struct Callback {};
struct Token {};
struct Session {};
struct Context {};
struct Properties {};
struct Date {};
struct Duration {};
struct UUID {};
struct URL {};
struct Level {};
struct Severity {};
struct State {};
struct Mutex {};
struct File {};
struct Folder {};
struct PrivateFolder {};
struct Path {};
struct Data {};
struct Bytes {};
struct Report {};
struct Frame {};
struct Image {};
struct Thread {};
struct Signal {};
struct Request {};
struct Response {};
struct Headers {};
struct Endpoint {};
struct Connection {};
struct Record {};
struct Integration {};
struct Flag {};
struct SerialQueue {};
struct NotificationCenter {};
struct StorageKey {};
struct Gzip {};
struct FileErrorCode {};
using runGuarded = int;
using fileErrorDomain = int;

#include "EveryPublicHeader.h"

int main()
{
    Result<Value> result(Value(2.5));
    Queue<Error> errors{Error{"none"}};
    Config ownConfig{"host"};
    Storage storage{"/tmp"};
    Options options;
    Status status = options.verbose ? Status::failed : Status::ok;
    Clock::time_point started = Clock::now();

    auto config = std::make_shared<RoreDedConfig>("phc_public_headers", "https://127.0.0.1:9");
    config->flushAt = 5;
    config->errorTrackingConfig().autoCapture = false;
    RoreDedSDK& client = RoreDedSDK::shared();
    RDCrashReporterConfig reporterConfig = RDCrashReporterConfig::defaultConfiguration();

    bool fine = result.value() == 2.5 && errors.size() == 1 && !ownConfig.name.empty() && !storage.folder.empty()
        && status == Status::ok && Clock::now() >= started && config->flushAt == 5 && !client.isEnabled()
        && reporterConfig.maxReportBytes() > 0;
    Logger().log(fine ? "The public headers kept to themselves." : "The program's own names misbehaved.");
    return fine ? 0 : 1;
}
