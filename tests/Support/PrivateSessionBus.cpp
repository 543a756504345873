/*
 * Writes a bus configuration into the object's temporary folder, starts dbus-daemon on it, and
 * keeps either the address it printed or the reason there is none. The file is written while the
 * command line is being built, inside the constructor's initializer list, so it exists before the
 * daemon is launched.
 */
#include "Support/PrivateSessionBus.h"

#include <fstream>

namespace {

std::string configuration(const std::filesystem::path& socketFolder)
{
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" + socketFolder.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

// The daemon's command line, with the configuration it reads written into `folder`.
std::vector<std::string> daemonListeningIn(const TemporaryDirectory& folder)
{
    const std::filesystem::path configFile = folder / "bus.conf";
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before anything reads it.
    std::ofstream(configFile) << configuration(folder.path());
    return {"dbus-daemon", "--config-file=" + configFile.string(), "--print-address", "--nofork"};
}

} // namespace

// m_folder is declared before m_daemon, so it is made first and removed last.
PrivateSessionBus::PrivateSessionBus()
    : m_daemon(daemonListeningIn(m_folder), {}, HelperProgram::hasPrintedALine)
{
    if (m_daemon.isReady())
        m_address = m_daemon.firstLine();
    else
        m_whyNot = "dbus-daemon printed no address (is the dbus package installed?)\n" + m_daemon.whyNot();
}
