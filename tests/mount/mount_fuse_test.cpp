// `audigrab mount` for real: a FUSE mount in a temporary folder, read by real
// programs (sox, dd, cat, cmp) and compared with the image's own bytes.
// Skipped where /dev/fuse cannot be used. Every test unmounts and ends the
// mount's process in its teardown, with a bound, whatever happened.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "os2/platform.h"
#include "tests/apps/run.h"
#include "tests/common/fixtures.h"

extern char** environ;

namespace {

using fixtures::kSectorBytes;
using Clock = std::chrono::steady_clock;

bool FuseUsable() {
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return access("/usr/bin/fusermount3", X_OK) == 0 || access("/bin/fusermount3", X_OK) == 0;
}

// True when an audigrab file system is mounted on `dir`.
bool Mounted(const std::string& dir) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string id, parent, dev, root, point, word;
        f >> id >> parent >> dev >> root >> point;
        while (f >> word && word != "-") {
        }
        std::string type;
        f >> type;
        for (size_t at; (at = point.find("\\040")) != std::string::npos;) point.replace(at, 4, " ");
        if (point == dir && type == "fuse.audigrab") return true;
    }
    return false;
}

// Processes whose command line names `needle` (the test's own folder).
int ProcessesNaming(const std::string& needle) {
    int found = 0;
    DIR* d = opendir("/proc");
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        if (!isdigit(static_cast<unsigned char>(e->d_name[0])) || atoi(e->d_name) == getpid()) continue;
        // A process may end while it is looked at: its file then reads as nothing.
        int fd = open((std::string("/proc/") + e->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string cmd;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) cmd.append(buf, static_cast<size_t>(n));
        close(fd);
        if (cmd.find(needle) != std::string::npos) ++found;
    }
    closedir(d);
    return found;
}

template <typename F>
bool WaitFor(F done, std::chrono::seconds bound) {
    const auto until = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

int Sh(const std::string& command) {
    apps::Result r = apps::Run("/bin/sh", {"-c", command});
    if (r.status != 0) ADD_FAILURE() << command << "\n" << r.err;
    return r.status;
}

class FuseMountTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!FuseUsable()) GTEST_SKIP() << "/dev/fuse is not usable here; the mount is tested in-process only";
        setenv("USER_INI", tmp.File("profile.db").c_str(), 1);
        mnt = tmp.File("mnt");
        ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    }
    void TearDown() override {
        if (Mounted(mnt)) umount2(mnt.c_str(), MNT_DETACH);
        if (pid > 0) {
            kill(pid, SIGTERM);
            if (!WaitExit(std::chrono::seconds(10))) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                ADD_FAILURE() << "the mount's process did not end on SIGTERM";
            }
        }
        if (Mounted(mnt)) umount2(mnt.c_str(), MNT_DETACH);
        WaitFor([&] { return ProcessesNaming(mnt) == 0; }, std::chrono::seconds(10));
        fixtures::UseDriveTableText(tmp.path, "");
    }

    fixtures::DiscImage UseImage(const std::vector<uint32_t>& lengths) {
        fixtures::ImageLayout plan;
        for (uint32_t n : lengths) {
            fixtures::ImageTrack t;
            t.sectors = n;
            plan.tracks.push_back(t);
        }
        fixtures::DiscImage image = fixtures::WriteCueImage(tmp.path, plan);
        fixtures::UseDrives(tmp.path, {{'E', "image", image.cuePath}});
        return image;
    }
    // The track's audio as the drive delivers it, written to a file for cmp.
    std::string ExpectedFile(const fixtures::DiscImage& image, int track, std::vector<uint8_t>* bytes = nullptr) {
        const auto& t = image.tracks[static_cast<size_t>(track - 1)];
        std::vector<uint8_t> audio = image.Expected(t.start, image.TrackEnd(track) - t.start);
        if (bytes) *bytes = audio;
        return tmp.Write("expected" + std::to_string(track) + ".raw", std::string(audio.begin(), audio.end()));
    }
    std::string Wav(int track) {
        char name[32];
        snprintf(name, sizeof name, "/%02d - Track %02d.wav", track, track);
        return mnt + name;
    }

    // Starts `audigrab mount ARGS... mnt` and waits until the folder is mounted.
    void StartMount(std::vector<std::string> args) {
        std::vector<std::string> all = {apps::AudigrabBin(), "mount"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(mnt);
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string log = tmp.File("mount.log");
        pid = fork();
        if (pid == 0) {
            // Should the test itself die, the mount ends (and unmounts) too.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, STDERR_FILENO);
            dup2(fd, STDOUT_FILENO);
            execve(argv[0], argv.data(), environ);
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(WaitFor([&] { return Mounted(mnt) || Exited(); }, std::chrono::seconds(10)));
        ASSERT_TRUE(Mounted(mnt)) << "mount failed: " << Log();
    }
    std::string Log() {
        std::ifstream in(tmp.File("mount.log"));
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    bool Exited() {
        if (pid <= 0) return true;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) != pid) return false;
        exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        killedBy = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        pid = -1;
        return true;
    }
    bool WaitExit(std::chrono::seconds bound) { return WaitFor([&] { return Exited(); }, bound); }

    fixtures::TempDir tmp;
    std::string mnt;
    pid_t pid = -1;
    int exitStatus = -1;
    int killedBy = 0;  // the signal whose default action ended the mount's process, else 0
};

TEST_F(FuseMountTest, SoxDdAndCmpSeeTheImagesAudio) {
    fixtures::DiscImage image = UseImage({300, 170, 90});
    StartMount({"--uid", "4321", "--gid", "8765", "E:"});
    for (int t = 1; t <= 3; ++t) {
        std::vector<uint8_t> audio;
        const std::string expected = ExpectedFile(image, t, &audio);
        const std::string wav = Wav(t);
        SCOPED_TRACE(wav);
        struct stat st;
        ASSERT_EQ(stat(wav.c_str(), &st), 0);
        EXPECT_EQ(static_cast<size_t>(st.st_size), 44 + audio.size());
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 8765u);
        // sox decodes the WAV file to exactly the disc's samples.
        const std::string decoded = tmp.File("sox.raw");
        Sh("sox '" + wav + "' -t raw -e signed -b 16 -c 2 -r 44100 '" + decoded + "'");
        Sh("cmp '" + decoded + "' '" + expected + "'");
        Sh("tail -c +45 '" + wav + "' | cmp - '" + expected + "'");
        // dd at random offsets and lengths, in several block sizes.
        std::mt19937 random(static_cast<unsigned>(t));
        std::string script;
        for (int i = 0; i < 12; ++i) {
            const size_t offset = random() % audio.size();
            const size_t count = 1 + random() % std::min<size_t>(200000, audio.size() - offset);
            const std::string slice = tmp.Write("slice" + std::to_string(i),
                                                std::string(audio.begin() + static_cast<long>(offset),
                                                            audio.begin() + static_cast<long>(offset + count)));
            const size_t bs = size_t{512} << (random() % 9);
            script += "dd if='" + wav + "' iflag=skip_bytes,count_bytes skip=" + std::to_string(44 + offset) +
                      " count=" + std::to_string(count) + " bs=" + std::to_string(bs) + " status=none | cmp - '" +
                      slice + "' || exit 1\n";
        }
        Sh(script);
    }
    EXPECT_EQ(Sh("grep -c '^FILE \".* - Track 0[1-3].wav\" WAVE$' '" + mnt + "/disc.cue' | grep -qx 3"), 0);
    // The descriptors in the folder open through MMIO like any other.
    apps::Result copy = apps::Run(apps::AudigrabBin(), {"copy", mnt + "/TRACK02.CDA", tmp.File("two.raw")});
    ASSERT_EQ(copy.status, 0) << copy.err;
    Sh("cmp '" + tmp.File("two.raw") + "' '" + ExpectedFile(image, 2) + "'");
}

TEST_F(FuseMountTest, TwoProgramsReadingTwoTracksAtOnceGetTheirOwn) {
    fixtures::DiscImage image = UseImage({2000, 1800});
    StartMount({"E:"});
    const std::string one = ExpectedFile(image, 1), two = ExpectedFile(image, 2);
    // Both run at once, in small reads so that they interleave.
    Sh("dd if='" + Wav(1) + "' bs=4096 status=none | tail -c +45 > '" + tmp.File("one") + "' & "
       "dd if='" + Wav(2) + "' bs=4096 status=none | tail -c +45 > '" + tmp.File("two") + "' & "
       "sox '" + Wav(2) + "' -t raw '" + tmp.File("sox2") + "' & wait");
    Sh("cmp '" + tmp.File("one") + "' '" + one + "' && cmp '" + tmp.File("two") + "' '" + two + "' && cmp '" +
       tmp.File("sox2") + "' '" + two + "'");
}

TEST_F(FuseMountTest, EveryWayOfUnmountingEndsTheMountAndItsProcess) {
    enum How { kUmountCommand, kFusermount, kInterrupt, kTerminate, kHangUp };
    fixtures::DiscImage image = UseImage({200});
    for (How how : {kUmountCommand, kFusermount, kInterrupt, kTerminate, kHangUp}) {
        SCOPED_TRACE(how);
        StartMount({"E:"});
        // A program holds a track open while the umount command runs.
        int fd = how == kUmountCommand ? open(Wav(1).c_str(), O_RDONLY) : -1;
        char buf[4096];
        if (how == kUmountCommand) {
            ASSERT_GE(fd, 0);
            ASSERT_EQ(read(fd, buf, sizeof buf), static_cast<ssize_t>(sizeof buf));
        }
        switch (how) {
            case kUmountCommand: {
                apps::Result r = apps::Run(apps::AudigrabBin(), {"umount", mnt});
                EXPECT_EQ(r.status, 0) << r.err;
                break;
            }
            case kFusermount: Sh("fusermount3 -u '" + mnt + "'"); break;
            case kInterrupt: kill(pid, SIGINT); break;
            case kTerminate: kill(pid, SIGTERM); break;
            case kHangUp: kill(pid, SIGHUP); break;
        }
        ASSERT_TRUE(WaitExit(std::chrono::seconds(10))) << "the mount's process is still there";
        // The tool's exit codes, from the tool itself once it has unmounted
        // (not a signal's default action, which leaves the mount behind):
        // 130 after Ctrl-C, 143 after SIGTERM, 129 after SIGHUP, 0 when
        // unmounted from outside.
        EXPECT_EQ(killedBy, 0) << "ended by signal " << killedBy << "\n" << Log();
        EXPECT_EQ(exitStatus, how == kInterrupt ? 130 : how == kTerminate ? 143 : how == kHangUp ? 129 : 0) << Log();
        EXPECT_FALSE(Mounted(mnt));
        if (fd >= 0) {
            EXPECT_LT(pread(fd, buf, sizeof buf, 100000), 0) << "a file of a gone mount still reads";
            close(fd);
        }
        EXPECT_TRUE(WaitFor([&] { return ProcessesNaming(mnt) == 0; }, std::chrono::seconds(10)));
    }
    // A letter that is no CD drive, a mount point that is no folder: refused
    // before anything is mounted (in the background, so that a mount made
    // after all returns here and is cleaned up by the teardown).
    for (const std::vector<std::string>& args : {std::vector<std::string>{"mount", "--background", "Q:", mnt},
                                                 {"mount", "--background", "E:", tmp.File("none")}}) {
        apps::Result bad = apps::Run(apps::AudigrabBin(), args);
        EXPECT_EQ(bad.status, 1) << args[2] << " " << args[3];
        EXPECT_FALSE(Mounted(mnt));
    }
    // Unmounting what is not an audigrab mount is refused.
    apps::Result r = apps::Run(apps::AudigrabBin(), {"umount", mnt});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no audigrab mount"), std::string::npos) << r.err;
}

// disc.cue, served back as a drive over the mounted WAV files, is the disc
// again: the same table, each pregap (INDEX 00) where the disc has it, the
// same audio.
TEST_F(FuseMountTest, TheCueSheetServedBackIsTheDisc) {
    fixtures::ImageLayout plan;
    for (uint32_t index0 : {0u, 30u, 45u}) {
        fixtures::ImageTrack t;
        t.sectors = 200;
        t.index0 = index0;
        plan.tracks.push_back(t);
    }
    fixtures::DiscImage image = fixtures::WriteCueImage(tmp.path, plan);
    fixtures::UseDrives(tmp.path, {{'E', "image", image.cuePath}});
    StartMount({"E:"});
    fixtures::UseDrives(tmp.path, {{'E', "image", image.cuePath}, {'F', "image", mnt + "/disc.cue"}});
    apps::Result disc = apps::Run(apps::AudigrabBin(), {"toc", "E:"});
    apps::Result back = apps::Run(apps::AudigrabBin(), {"toc", "F:"});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.out.substr(back.out.find('\n')), disc.out.substr(disc.out.find('\n'))) << back.out;
    for (int t = 2; t <= 3; ++t) {
        char index0[16] = "";
        ASSERT_EQ(PlatformQueryDiscText('F', static_cast<ULONG>(t), "INDEX00", index0, sizeof index0), 0u) << t;
        EXPECT_EQ(std::to_string(image.tracks[size_t(t - 1)].index0), index0) << t;
    }
    ASSERT_EQ(apps::Run(apps::AudigrabBin(), {"descriptors", "F:", tmp.File("cda")}).status, 0);
    apps::Result sum = apps::Run(apps::AudigrabBin(), {"sum", "--force", tmp.File("cda/TRACK02.CDA")});
    apps::Result want = apps::Run(apps::AudigrabBin(), {"sum", ExpectedFile(image, 2)});
    ASSERT_EQ(sum.status, 0) << sum.err;
    EXPECT_EQ(sum.out.substr(0, sum.out.find(' ', 9)), want.out.substr(0, want.out.find(' ', 9)))
        << sum.out << want.out;
}

// A drive that stops answering (the test drive's stall): the read fails
// with EIO once --timeout has passed instead of hanging the program, the
// rest of the mount answers, and the mount still ends when unmounted,
// leaving the read behind.
TEST_F(FuseMountTest, AStalledDriveFailsTheReadInsteadOfHangingIt) {
    fixtures::DiscImage image = UseImage({300, 100});
    fixtures::TestDriveScript plan;
    plan.image = image.cuePath;
    plan.extraLines = {"stall 200"};  // inside track 1; never answers
    ASSERT_TRUE(fixtures::WriteTestDrive(tmp.File("drive.txt"), plan));
    fixtures::UseDrives(tmp.path, {{'E', "test", tmp.File("drive.txt")}});
    StartMount({"--timeout", "1", "E:"});
    int fd = open(Wav(1).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<char> buf(65536);
    ssize_t n = 0;
    while ((n = read(fd, buf.data(), buf.size())) > 0) {
    }
    EXPECT_LT(n, 0) << "the stalled read answered";
    EXPECT_EQ(errno, EIO);
    close(fd);
    Sh("tail -c +45 '" + Wav(2) + "' | cmp - '" + ExpectedFile(image, 2) + "'");
    apps::Result r = apps::Run(apps::AudigrabBin(), {"umount", mnt});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(WaitExit(std::chrono::seconds(10))) << "the mount's process is still there";
    EXPECT_EQ(exitStatus, 0) << Log();
    EXPECT_NE(Log().find("still waiting for the drive"), std::string::npos) << Log();
}

// Mounts on `dir` of any type, as mountinfo lists them.
int MountsOn(const std::string& dir) {
    std::ifstream in("/proc/self/mountinfo");
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string id, parent, dev, root, point;
        f >> id >> parent >> dev >> root >> point;
        for (size_t at; (at = point.find("\\040")) != std::string::npos;) point.replace(at, 4, " ");
        n += point == dir;
    }
    return n;
}

// A folder that is a mount point already, ours or another file system's, is
// refused: a second mount would hide the first.
TEST_F(FuseMountTest, AFolderThatIsAMountPointIsRefused) {
    fixtures::DiscImage image = UseImage({100});
    StartMount({"E:"});
    apps::Result again = apps::Run(apps::AudigrabBin(), {"mount", "--background", "E:", mnt});
    EXPECT_EQ(again.status, 1) << again.err;
    EXPECT_NE(again.err.find(mnt + ": an audigrab mount is there already"), std::string::npos) << again.err;
    EXPECT_EQ(MountsOn(mnt), 1);
    // Another file system's mount point, where this process may mount one.
    const std::string other = tmp.File("other");
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    if (::mount("audigrab-test", other.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    }
    apps::Result onTmpfs = apps::Run(apps::AudigrabBin(), {"mount", "--background", "E:", other});
    const int mounts = MountsOn(other);
    if (mounts > 1) umount2(other.c_str(), MNT_DETACH);
    umount2(other.c_str(), MNT_DETACH);
    EXPECT_EQ(onTmpfs.status, 1) << onTmpfs.err;
    EXPECT_NE(onTmpfs.err.find(other + ": already a mount point (tmpfs)"), std::string::npos) << onTmpfs.err;
    EXPECT_EQ(mounts, 1);
}

TEST_F(FuseMountTest, FlacFilesCopyWholeAndShowTheirSizeOnceEncoded) {
    fixtures::DiscImage image = UseImage({400, 150});
    ASSERT_EQ(mkdir(tmp.File("cache").c_str(), 0755), 0);
    StartMount({"--flac", "--cache", tmp.File("cache"), "E:"});
    const std::string flac = mnt + "/02 - Track 02.flac";
    struct stat st;
    ASSERT_EQ(stat(flac.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "no size before the encoding";
    // cp takes the size from fstat after its open, which encodes the file.
    Sh("cp '" + flac + "' '" + tmp.File("copy.flac") + "'");
    ASSERT_EQ(stat(flac.c_str(), &st), 0);
    struct stat copied;
    ASSERT_EQ(stat(tmp.File("copy.flac").c_str(), &copied), 0);
    EXPECT_GT(st.st_size, 0);
    EXPECT_EQ(copied.st_size, st.st_size);
    // The copy decodes to exactly the track's audio.
    apps::Result decoded = apps::Run(apps::AudigrabBin(), {"sum", tmp.File("copy.flac")});
    std::vector<uint8_t> audio;
    ExpectedFile(image, 2, &audio);
    apps::Result wav = apps::Run("/bin/sh", {"-c", "tail -c +45 '" + Wav(2) + "' > '" + tmp.File("two.raw") + "'"});
    ASSERT_EQ(wav.status, 0);
    apps::Result raw = apps::Run(apps::AudigrabBin(), {"sum", tmp.File("two.raw")});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(decoded.out.substr(0, 20), raw.out.substr(0, 20)) << decoded.out << raw.out;
    EXPECT_NE(decoded.out.find(std::to_string(audio.size())), std::string::npos) << decoded.out;
}

TEST_F(FuseMountTest, BackgroundDetachesOnceTheMountIsReady) {
    fixtures::DiscImage image = UseImage({100});
    // A folder whose name the mount table has to escape.
    mnt = tmp.File("my cd");
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    apps::Result r = apps::Run(apps::AudigrabBin(), {"mount", "--background", "E:", mnt});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Mounted(mnt)) << "ready when the command returns";
    Sh("tail -c +45 '" + Wav(1) + "' | cmp - '" + ExpectedFile(image, 1) + "'");
    EXPECT_EQ(ProcessesNaming(mnt), 1);
    r = apps::Run(apps::AudigrabBin(), {"umount", mnt});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(Mounted(mnt));
    EXPECT_TRUE(WaitFor([&] { return ProcessesNaming(mnt) == 0; }, std::chrono::seconds(10)));
}

TEST_F(FuseMountTest, ADiscChangeFailsTheOpenFilesAndShowsTheNewFolder) {
    fixtures::DiscImage image = UseImage({400});
    fixtures::TestDriveScript plan;
    plan.image = image.cuePath;
    plan.statusChanges.push_back({5, 0x40000800u, true});  // no disc after five reads
    ASSERT_TRUE(fixtures::WriteTestDrive(tmp.File("drive.txt"), plan));
    fixtures::UseDrives(tmp.path, {{'E', "test", tmp.File("drive.txt")}});
    StartMount({"E:"});
    int fd = open(Wav(1).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<char> buf(65536);
    ssize_t n = 0;
    int reads = 0;
    while ((n = read(fd, buf.data(), buf.size())) > 0) ++reads;
    EXPECT_LT(n, 0) << "the file read to its end after the disc went";
    EXPECT_EQ(errno, EIO);
    EXPECT_GT(reads, 0);
    close(fd);
    EXPECT_TRUE(WaitFor([&] { return access(Wav(1).c_str(), F_OK) != 0; }, std::chrono::seconds(10)));
    std::ifstream text(mnt + "/disc.txt");
    std::string line;
    std::getline(text, line);
    EXPECT_EQ(line.rfind("No disc: ", 0), 0u) << line;
}

}  // namespace
