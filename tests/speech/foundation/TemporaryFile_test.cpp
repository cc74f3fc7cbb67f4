// Files written beside their destination and renamed into place: the mode a file a caller asked
// for ends up with, and the leftovers of writers that died, removed without touching anything
// else.
#include "foundation/HubFiles.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "FileModes.hpp"
#include "TempDir.hpp"
#include "sonaveil/diarization/offline/OfflineEmbeddingsExport.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsVoiceCloner.hpp"

namespace sonaveil::hub {
namespace {

namespace fs = std::filesystem;
using parlowen::testsupport::entryNames;
using parlowen::testsupport::modeBits;
using parlowen::testsupport::ScopedUmask;

// Formats a mode in octal with a leading 0, so a mismatch prints as 0644 rather than as a decimal
// number.
std::string octal(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "0%o", mode);
    return text;
}

// One way of producing a file. chosenByCaller says whether the result follows the umask and the
// mode of a file it replaces, or is always 0600.
struct Writer {
    const char* name;
    std::function<void(const fs::path&)> write;
    bool chosenByCaller;  // else private state
};

const std::vector<Writer>& writers() {
    static const std::vector<Writer> all = {
        {"writeChosenFile", [](const fs::path& p) { writeChosenFile(p, "bytes", "cannot"); }, true},
        {"saveVoice",
         [](const fs::path& p) {
             PocketTtsVoiceCloner::saveVoice({std::vector<float>(1024, 0.5f), 1, std::nullopt}, p);
         },
         true},
        {"exportEmbeddings",
         [](const fs::path& p) {
             // Empty inputs: only the written file's mode and the folder's contents are checked.
             OfflineEmbeddingsExport::exportEmbeddings({}, {}, p.string(),
                                                       AppLogger("OfflineDiarizer"));
         },
         true},
        {"a download",
         [](const fs::path& p) {
             // Made in the destination's folder, written, then committed onto the destination.
             TemporaryFile file(p.parent_path());
             file.write("bytes");
             file.commit(p);
         },
         false},
    };
    return all;
}

TEST(TemporaryFileTest, AFileTheCallerChoseGetsTheModeOfAPlainWrite) {
    struct Case {
        mode_t umask;
        std::optional<unsigned> existing;  // mode of the file written over
        unsigned expected;                 // for a file the caller chose; private state is 0600
    };
    // Worked: umask 022 takes 0666 to 0644, and 077 takes it to 0600. Once a file exists its mode
    // is kept whatever the umask, as 0640 under umask 000.
    const Case cases[] = {
        {022, std::nullopt, 0644}, {077, std::nullopt, 0600}, {002, std::nullopt, 0664},
        {022, 0644, 0644},         {077, 0644, 0644},         {022, 0600, 0600},
        {000, 0640, 0640},
    };
    for (const Writer& writer : writers()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(writer.name) + ", umask " + octal(c.umask) + ", existing " +
                         (c.existing ? octal(*c.existing) : "none"));
            testsupport::TempDir dir;
            const fs::path file = dir.path() / "out";
            if (c.existing) {
                std::ofstream(file) << "old";
                fs::permissions(file, static_cast<fs::perms>(*c.existing));
            }
            // Set only after the old file is made, so the umask affects the writer alone. It is
            // restored at the end of the scope.
            const ScopedUmask umask(c.umask);
            writer.write(file);
            EXPECT_EQ(octal(modeBits(file)), octal(writer.chosenByCaller ? c.expected : 0600));
            // Only out may remain: no temporary file is left beside it.
            EXPECT_EQ(entryNames(dir.path()), std::set<std::string>{"out"});
        }
    }
}

TEST(TemporaryFileTest, TheNextWriteRemovesLeftoversOfDeadWritersAndNothingElse) {
    testsupport::TempDir dir;
    const fs::path folder = dir.path();
    // A leftover that no process holds locked, so the next write is expected to remove it.
    std::ofstream(folder / ".sonaveil-download-Left01") << "a writer that died long ago";

    // A writer killed while it held its file locked.
    const std::string killedPath = (folder / ".sonaveil-download-Kill02").string();
    // The pipe lets the parent wait until the child holds its exclusive lock before killing it.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(killedPath.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        // Creates the file exclusively, locks it, signals the parent, then pauses until killed. If
        // any step fails, the child exits with 1 without writing the byte.
        if (fd >= 0 && ::flock(fd, LOCK_EX) == 0 && ::write(ready[1], "x", 1) == 1) ::pause();
        ::_exit(1);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    ::close(ready[1]);

    // What stays: a live writer's file, links and folders named like ours, other names.
    TemporaryFile live(folder);
    live.write("still being written");
    const fs::path outside = dir.path() / "target";
    std::ofstream(outside) << "target";
    fs::create_symlink(outside, folder / ".sonaveil-download-Link03");
    fs::create_symlink(folder / "nowhere", folder / ".sonaveil-download-Gone04");
    fs::create_directory(folder / ".sonaveil-download-Fold05");
    // Near misses that must survive: a suffix too short, too long or holding a hyphen, and a name
    // with text before the prefix.
    for (const char* name : {"notes.txt", ".sonaveil-download-abc", ".sonaveil-download-Long067",
                             ".sonaveil-download-ab-d12", "x.sonaveil-download-Left01"}) {
        std::ofstream(folder / name) << "other";
    }
    // The expected listing is everything present now, minus the two dead writers' files, plus out.
    std::set<std::string> kept = entryNames(folder);
    kept.erase(".sonaveil-download-Left01");
    kept.erase(".sonaveil-download-Kill02");
    kept.insert("out");

    // The leftovers are expected to be swept during this write.
    writeChosenFile(folder / "out", "bytes", "cannot");
    EXPECT_EQ(entryNames(folder), kept);
    // The live writer can still commit after the sweep, so its file was left intact.
    live.commit(folder / "done");
    EXPECT_TRUE(fs::exists(folder / "done"));
}

}  // namespace
}  // namespace sonaveil::hub
