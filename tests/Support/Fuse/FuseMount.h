#pragma once

#include "Support/HelperProgram.h"
#include "Support/TemporaryDirectory.h"

#include <filesystem>
#include <memory>
#include <string>

// A folder shown through a FUSE file system of the tests' own (vemblark_test_fuse), which can behave as mounts in
// the field do: phones, cloud and archive mounts without hard links or rename flags, slow network file systems, and
// a server that stops answering. The mount is in place once the object is ready, and gone with the object.
class FuseMount {
public:
    struct Behaviour {
        bool hardLinks = true;
        // Flags to rename(2) (RENAME_NOREPLACE, RENAME_EXCHANGE) are refused with EINVAL without them.
        bool renameFlags = true;
        unsigned openDelayMs = 0;
        unsigned readDelayMs = 0;
    };

    // `mountPoint` must be an empty folder; what `backing` holds shows there.
    FuseMount(const std::filesystem::path& backing, const std::filesystem::path& mountPoint, const Behaviour& behaviour);
    ~FuseMount();
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    // False where this machine cannot mount FUSE file systems (no /dev/fuse, no permission): whyNot() says why.
    bool isMounted() const { return m_server->isReady(); }
    const std::string& whyNot() const { return m_server->whyNot(); }

    // From now on opens and reads on the mount do not return, as on a mount whose server hangs: until
    // answerAgain(), or until the object goes, when they fail.
    void stopAnswering();
    void answerAgain();

private:
    std::filesystem::path m_mountPoint;
    TemporaryDirectory m_control;
    std::unique_ptr<HelperProgram> m_server;
};
