#include "SessionBus.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>

#include "WaitFor.h"

namespace quillora::testing {

namespace {

std::map<std::string, std::string> environmentOf(const PrivateHome& home,
                                                 const std::string& address) {
    return {
        {"HOME", home.path().string()},
        {"XDG_CONFIG_HOME", home.configHome().string()},
        {"XDG_DATA_HOME", home.dataHome().string()},
        {"XDG_CACHE_HOME", (home.path() / "cache").string()},
        {"XDG_RUNTIME_DIR", home.runtimeDir().string()},
        {"DBUS_SESSION_BUS_ADDRESS", address},
    };
}

bool nameHasOwner(const std::string& name, const std::map<std::string, std::string>& env) {
    ChildProcess::Options options;
    options.environment = env;
    const RunResult reply =
        runProgram({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                    "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                   std::chrono::seconds(5), options);
    return reply.exitCode == 0 && reply.output.find("boolean true") != std::string::npos;
}

// The daemon every SessionBus of this process shares. A process stays on the first session bus
// it meets, as it stays on its first X server: GDBus keeps that connection for the rest of the
// process (libsecret holds on to it), so a second daemon would only ever be answered "The
// connection is closed". It has a folder of its own, as it outlives the tests' homes, and is
// stopped when the process exits.
class ProcessBus {
public:
    static ProcessBus& instance() {
        static ProcessBus bus;
        return bus;
    }
    const std::string& address() const { return address_; }
    // Counts the keyrings started on the bus.
    int keyringsStarted = 0;

private:
    ProcessBus() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quillora-bus-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            throw std::runtime_error("SessionBus: cannot make a folder for the bus");
        }
        folder_ = pattern;
        const std::filesystem::path config = folder_ / "session-bus.conf";
        {
            std::ofstream out(config);
            out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                   "1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig>\n"
                   "  <type>session</type>\n"
                   "  <listen>unix:path="
                << (folder_ / "bus").string()
                << "</listen>\n"
                   "  <auth>EXTERNAL</auth>\n"
                   "  <policy context=\"default\">\n"
                   "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                   "    <allow eavesdrop=\"true\"/>\n"
                   "    <allow own=\"*\"/>\n"
                   "  </policy>\n"
                   "</busconfig>\n";
            if (!out) {
                throw std::runtime_error("SessionBus: cannot write " + config.string());
            }
        }
        ChildProcess::Options options;
        options.captureStandardOutput = true;
        options.environment = {{"HOME", folder_.string()}, {"XDG_RUNTIME_DIR", folder_.string()}};
        daemon_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                     "--print-address"},
            options);
        // The address is printed once the bus listens.
        const std::optional<std::string> line = daemon_->readLine(std::chrono::seconds(10));
        if (!line || line->empty()) {
            throw std::runtime_error("SessionBus: dbus-daemon did not start (is dbus installed?)");
        }
        address_ = *line;
    }
    ~ProcessBus() {
        daemon_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::filesystem::path folder_;
    std::unique_ptr<ChildProcess> daemon_;
    std::string address_;
};

}  // namespace

SessionBus::SessionBus(const PrivateHome& home, const Options& options)
    : address_(ProcessBus::instance().address()) {
    const auto env = environmentOf(home, address_);

    if (options.keyring) {
        // libsecret keeps the Secret Service it found, with the session it opened there, for
        // the rest of the process: a keyring started after another is a new service. Letting
        // go of the old one leaves a few bytes of GIO's lost (their clean-up is queued on the
        // main loop of a libsecret call that has returned), so only where there was one:
        // under ctest a test has its process to itself.
        if (ProcessBus::instance().keyringsStarted++ > 0) {
            secret_service_disconnect();
        }
        ChildProcess::Options keyringOptions;
        keyringOptions.environment = env;
        keyringOptions.standardInput = options.password;
        keyring_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock",
                                     "--components=secrets"},
            keyringOptions);
        const bool serving = waitFor(
            [&] { return !keyring_->running() || nameHasOwner("org.freedesktop.secrets", env); });
        if (!serving || !keyring_->running()) {
            throw std::runtime_error(
                "SessionBus: gnome-keyring-daemon did not serve the Secret Service (is "
                "gnome-keyring installed?)");
        }
    }

    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        previousAddress_ = old;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

SessionBus::~SessionBus() {
    if (keyring_) {
        keyring_.reset();
        // The next test on the bus may be one without a keyring.
        waitFor([&] {
            return !nameHasOwner("org.freedesktop.secrets",
                                 {{"DBUS_SESSION_BUS_ADDRESS", address_}});
        });
    }
    if (previousAddress_) {
        setenv("DBUS_SESSION_BUS_ADDRESS", previousAddress_->c_str(), 1);
    } else {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}

}  // namespace quillora::testing
