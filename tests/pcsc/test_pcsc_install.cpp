// Register and Unregister on a small copy of a configuration tree.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "BridgeConfig.h"
#include "PcscInstall.h"

namespace {

// Removes each path with all it holds (a missing one is no error).
void RemoveAll(std::initializer_list<std::string> paths)
{
    for (const auto& p : paths) {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
        ASSERT_FALSE(ec) << p << ": " << ec.message();
    }
}

std::string Slurp(const std::string& p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void Put(const std::string& p, const std::string& text, mode_t mode = 0644)
{
    std::string dir = p.substr(0, p.rfind('/'));
    std::string cmd = "mkdir -p '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ofstream f(p, std::ios::binary);
    f << text;
    f.close();
    chmod(p.c_str(), mode);
}

// Every path under root with its kind, mode and content.
std::map<std::string, std::string> Snapshot(const std::string& root, const std::string& rel = "")
{
    std::map<std::string, std::string> out;
    DIR* d = opendir((root + rel).c_str());
    if (!d)
        return out;
    while (dirent* de = readdir(d)) {
        std::string n = de->d_name;
        if (n == "." || n == "..")
            continue;
        std::string r = rel + "/" + n;
        struct stat st;
        lstat((root + r).c_str(), &st);
        char mode[16];
        std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode));
        if (S_ISDIR(st.st_mode)) {
            out[r] = std::string("dir ") + mode;
            auto sub = Snapshot(root, r);
            out.insert(sub.begin(), sub.end());
        } else if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            ssize_t len = readlink((root + r).c_str(), buf, sizeof buf);
            out[r] = std::string("link ") + std::to_string(st.st_mtim.tv_sec) + "." +
                     std::to_string(st.st_mtim.tv_nsec) + " " + std::string(buf, len > 0 ? size_t(len) : 0);
        } else {
            out[r] = std::string("file ") + mode + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) +
                     " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                     Slurp(root + r);
        }
    }
    closedir(d);
    return out;
}

const char* kPlist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                     "\t<key>ifdVendorID</key>\n\t<array><string>0x08E6</string></array>\n"
                     "\t<key>CFBundleExecutable</key>\n\t<string>libccid.so</string>\n"
                     "\t<key>ifdFriendlyName</key>\n\t<string>CCID</string>\n</dict>\n</plist>\n";

class InstallTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qw-install-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        Put(root + "/etc/reader.conf.d/vpcd",
            "FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME   /dev/null:0x8C7B\n"
            "LIBPATH      /usr/lib/pcsc/drivers/serial/libifdvpcd.so\nCHANNELID    0x8C7B\n");
        // commented-out entry: left alone
        Put(root + "/etc/reader.conf.d/libccidtwin",
            "#DEVICENAME        /dev/ttySn[:reader]\n#LIBPATH           /usr/lib/pcsc/drivers/serial/libccidtwin.so\n");
        // two entries sharing a driver, one whose driver is missing, CRLF and no final newline
        Put(root + "/etc/reader.conf.d/two",
            "FRIENDLYNAME \"A\"\r\nLIBPATH\t/usr/lib/pcsc/drivers/serial/libifdvpcd.so\r\n"
            "FRIENDLYNAME \"B\"\nLIBPATH /opt/missing/libgone.so\nFRIENDLYNAME \"C\"\n"
            "  LIBPATH /usr/lib/pcsc/drivers/serial/libifdvpcd.so # same driver",
            0640);
        // driver stand-ins: what the installer looks for is the version 3 entry point's name
        const std::string v3 = std::string("ELF-vpcd IFDHCreateChannelByName") + '\0' + "IFDHControl";
        Put(root + "/usr/lib/pcsc/drivers/serial/libifdvpcd.so", v3, 0755);
        Put(root + "/usr/lib/pcsc/drivers/serial/libold.so", std::string("ELF-old IFDHCreateChannel") + '\0', 0755);
        Put(root + "/etc/reader.conf.d/old", "FRIENDLYNAME \"Old\"\nLIBPATH /usr/lib/pcsc/drivers/serial/libold.so\n");
        Put(root + "/usr/lib/pcsc/drivers/ifd-ccid.bundle/Contents/Info.plist", kPlist);
        Put(root + "/usr/lib/pcsc/drivers/ifd-ccid.bundle/Contents/Linux/libccid.so",
            std::string("ELF-ccid IFDHCreateChannelByName") + '\0', 0755);
        Put(root + "/usr/lib/pcsc/drivers/ifd-other.bundle/Contents/Info.plist", "<plist/>\n");
        Put(root + "/src/libquenwick-ifd.so", "ELF-bridge", 0755);
        Put(root + "/src/libquenwick-pcsc-host.so", "ELF-host", 0755);
        // a second's gap so that restored mtimes are told from new ones
        struct timespec t[2] = {{1000000000, 0}, {1000000000, 0}};
        for (const char* f : {"/etc/reader.conf.d/vpcd", "/etc/reader.conf.d/two",
                              "/usr/lib/pcsc/drivers/ifd-ccid.bundle/Contents/Info.plist"})
            utimensat(AT_FDCWD, (root + f).c_str(), t, 0);
        opts.root = root;
        opts.bridgeLib = root + "/src/libquenwick-ifd.so";
        opts.hostLib = root + "/src/libquenwick-pcsc-host.so";
        opts.group = "varnolt";
        opts.restartPcscd = false;
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        EXPECT_FALSE(ec) << root << ": " << ec.message();
    }

    qwpcsc::BridgeConfig Config(const std::string& dir)
    {
        qwpcsc::BridgeConfig c;
        std::string err;
        EXPECT_TRUE(qwpcsc::ParseBridgeConfig(Slurp(root + dir + "/quenwick-bridge.conf"), c, err)) << err;
        return c;
    }

    std::string root;
    qwpcsc::InstallOptions opts;
};

TEST_F(InstallTree, RegisterWrapsEveryDriverAndUnregisterRestoresTheTree)
{
    const auto before = Snapshot(root);
    std::string report;
    ASSERT_EQ(qwpcsc::PcscRegister(opts, report), qwpcsc::kInstallOk) << report;

    EXPECT_EQ(Slurp(root + "/etc/reader.conf.d/vpcd"),
              "FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME   /dev/null:0x8C7B\n"
              "LIBPATH      /usr/lib/varnolt/pcsc/ifdvpcd/libquenwick-ifd.so\nCHANNELID    0x8C7B\n");
    EXPECT_EQ(Slurp(root + "/etc/reader.conf.d/two"),
              "FRIENDLYNAME \"A\"\r\nLIBPATH\t/usr/lib/varnolt/pcsc/ifdvpcd/libquenwick-ifd.so\r\n"
              "FRIENDLYNAME \"B\"\nLIBPATH /opt/missing/libgone.so\nFRIENDLYNAME \"C\"\n"
              "  LIBPATH /usr/lib/varnolt/pcsc/ifdvpcd/libquenwick-ifd.so # same driver");
    EXPECT_NE(report.find("left alone (driver not found): LIBPATH /opt/missing/libgone.so"), std::string::npos)
        << report;
    EXPECT_NE(report.find("left alone (not an IFD handler of API version 3): LIBPATH "
                          "/usr/lib/pcsc/drivers/serial/libold.so"),
              std::string::npos)
        << report;
    EXPECT_EQ(Slurp(root + "/etc/reader.conf.d/old"),
              "FRIENDLYNAME \"Old\"\nLIBPATH /usr/lib/pcsc/drivers/serial/libold.so\n");
    struct stat st;
    ASSERT_EQ(stat((root + "/etc/reader.conf.d/two").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // one bridge copy for the serial driver, one in the bundle
    EXPECT_EQ(Slurp(root + "/usr/lib/varnolt/pcsc/ifdvpcd/libquenwick-ifd.so"), "ELF-bridge");
    auto serial = Config("/usr/lib/varnolt/pcsc/ifdvpcd");
    EXPECT_EQ(serial.driver, "/usr/lib/pcsc/drivers/serial/libifdvpcd.so");
    EXPECT_EQ(serial.host, "/usr/lib/varnolt/pcsc/libquenwick-pcsc-host.so");
    EXPECT_EQ(serial.group, "varnolt");
    EXPECT_EQ(Slurp(root + "/usr/lib/varnolt/pcsc/libquenwick-pcsc-host.so"), "ELF-host");
    const std::string linux = "/usr/lib/pcsc/drivers/ifd-ccid.bundle/Contents/Linux";
    EXPECT_EQ(Slurp(root + linux + "/libquenwick-ifd.so"), "ELF-bridge");
    EXPECT_EQ(Config(linux).driver, linux + "/libccid.so");
    std::string plist = Slurp(root + "/usr/lib/pcsc/drivers/ifd-ccid.bundle/Contents/Info.plist");
    EXPECT_NE(plist.find("<key>CFBundleExecutable</key>\n\t<string>libquenwick-ifd.so</string>"), std::string::npos);
    EXPECT_NE(plist.find("<string>0x08E6</string>"), std::string::npos);

    report.clear();
    ASSERT_EQ(qwpcsc::PcscUnregister(opts, report), qwpcsc::kInstallOk) << report;
    EXPECT_EQ(Snapshot(root), before);
}

TEST_F(InstallTree, RegisterTwiceRefreshesAndOneUnregisterRestores)
{
    const auto before = Snapshot(root);
    std::string report;
    ASSERT_EQ(qwpcsc::PcscRegister(opts, report), qwpcsc::kInstallOk) << report;
    const auto once = Snapshot(root);
    ASSERT_EQ(qwpcsc::PcscRegister(opts, report), qwpcsc::kInstallOk) << report;
    EXPECT_NE(report.find("already registered"), std::string::npos);
    auto twice = Snapshot(root);
    EXPECT_EQ(twice.size(), once.size());
    EXPECT_EQ(Slurp(root + "/etc/reader.conf.d/vpcd").find("libifdvpcd"), std::string::npos);
    ASSERT_EQ(qwpcsc::PcscUnregister(opts, report), qwpcsc::kInstallOk) << report;
    EXPECT_EQ(Snapshot(root), before);
    // nothing registered: a second Unregister is a no-op
    report.clear();
    EXPECT_EQ(qwpcsc::PcscUnregister(opts, report), qwpcsc::kInstallOk);
    EXPECT_NE(report.find("not registered"), std::string::npos);
    EXPECT_EQ(Snapshot(root), before);
}

TEST_F(InstallTree, StatusFollowsRegisterAndUnregister)
{
    std::string report;
    EXPECT_EQ(qwpcsc::PcscStatus(opts, report), qwpcsc::kInstallNotRegistered);
    EXPECT_NE(report.find("not registered"), std::string::npos) << report;
    ASSERT_EQ(qwpcsc::PcscRegister(opts, report), qwpcsc::kInstallOk) << report;
    report.clear();
    EXPECT_EQ(qwpcsc::PcscStatus(opts, report), qwpcsc::kInstallOk) << report;
    EXPECT_NE(report.find("changed /etc/reader.conf.d/vpcd"), std::string::npos) << report;
    EXPECT_NE(report.find("added "), std::string::npos) << report;
    ASSERT_EQ(qwpcsc::PcscUnregister(opts, report), qwpcsc::kInstallOk) << report;
    report.clear();
    EXPECT_EQ(qwpcsc::PcscStatus(opts, report), qwpcsc::kInstallNotRegistered) << report;
}

TEST_F(InstallTree, FailureHalfWayLeavesTheTreeAsItWas)
{
    // the bundle's Linux folder cannot take the bridge copy
    const std::string linux = root + "/usr/lib/pcsc/drivers/ifd-ccid.bundle/Contents/Linux";
    Put(linux + "/.quenwick-tmp-libquenwick-ifd.so/x", "blocker");
    const auto before = Snapshot(root);
    std::string report;
    EXPECT_EQ(qwpcsc::PcscRegister(opts, report), qwpcsc::kInstallFailed) << report;
    EXPECT_NE(report.find("nothing was changed"), std::string::npos) << report;
    EXPECT_EQ(Snapshot(root), before);
}

TEST_F(InstallTree, NothingToWrapFailsAndNamesWhatWasLeftAlone)
{
    for (bool empty : {true, false}) {
        SCOPED_TRACE(empty ? "empty tree" : "only unusable entries");
        RemoveAll({root + "/etc", root + "/usr/lib/pcsc"});
        if (!empty) {
            Put(root + "/etc/reader.conf.d/commented", "#LIBPATH /usr/lib/x.so\n");
            Put(root + "/etc/reader.conf.d/gone", "LIBPATH /usr/lib/gone.so\n");
            ASSERT_EQ(symlink("/etc/nowhere", (root + "/etc/reader.conf.d/dangling").c_str()), 0);
            Put(root + "/usr/lib/pcsc/drivers/ifd-x.bundle/Contents/Info.plist", "<plist/>\n");
            Put(root + "/usr/lib/pcsc/drivers/ifd-y.bundle/Contents/Linux/liby.so", "ELF");
        }
        const auto before = Snapshot(root);
        std::string report;
        EXPECT_EQ(qwpcsc::PcscRegister(opts, report), qwpcsc::kInstallNothingToWrap) << report;
        EXPECT_NE(report.find("no reader driver to wrap"), std::string::npos) << report;
        EXPECT_EQ(report.find("capture bridge registered"), std::string::npos) << report;
        if (!empty) {
            for (const char* line :
                 {"left alone (no reader entry: no LIBPATH line): /etc/reader.conf.d/commented",
                  "left alone (driver not found): LIBPATH /usr/lib/gone.so in /etc/reader.conf.d/gone",
                  "left alone (link to a missing file /etc/nowhere): /etc/reader.conf.d/dangling",
                  "left alone (no CFBundleExecutable): /usr/lib/pcsc/drivers/ifd-x.bundle/Contents/Info.plist",
                  "left alone (cannot be read): /usr/lib/pcsc/drivers/ifd-y.bundle/Contents/Info.plist"})
                EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
        }
        EXPECT_EQ(Snapshot(root), before);
    }
}

// Debian's layout: the CCID bundle's Info.plist is a link to a file in /etc.
// Register changes the file the link names (inside the tree, wherever the
// link points) and Unregister gives it back exactly, the link untouched.
TEST_F(InstallTree, BundleInfoPlistLinkIsFollowedInsideTheTree)
{
    const std::string contents = "/usr/lib/pcsc/drivers/ifd-ccid.bundle/Contents";
    struct Case {
        const char* name;
        const char* link;    // the link's text
        const char* target;  // where the file lies in the tree
    } cases[] = {
        {"absolute", "/etc/libccid_Info.plist", "/etc/libccid_Info.plist"},
        {"relative", "../../../../../../etc/libccid_Info.plist", "/etc/libccid_Info.plist"},
        {"climbs above the top", "../../../../../../../../../../../etc/x.plist", "/etc/x.plist"},
        {"chain", "/etc/alternatives/ccid.plist", "/usr/share/ccid/Info.plist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveAll({root + "/etc/alternatives", root + "/usr/share/ccid", root + "/etc/libccid_Info.plist",
                   root + "/etc/x.plist"});
        unlink((root + contents + "/Info.plist").c_str());
        Put(root + c.target, kPlist, 0644);
        if (std::string(c.name) == "chain") {
            Put(root + "/etc/alternatives/.keep", "");
            ASSERT_EQ(symlink("/usr/share/ccid/Info.plist", (root + "/etc/alternatives/ccid.plist").c_str()), 0);
        }
        ASSERT_EQ(symlink(c.link, (root + contents + "/Info.plist").c_str()), 0);
        struct timespec t[2] = {{1000000000, 123}, {1000000000, 123}};
        utimensat(AT_FDCWD, (root + c.target).c_str(), t, 0);
        utimensat(AT_FDCWD, (root + contents + "/Info.plist").c_str(), t, AT_SYMLINK_NOFOLLOW);
        const auto before = Snapshot(root);

        std::string report;
        ASSERT_EQ(qwpcsc::PcscRegister(opts, report), qwpcsc::kInstallOk) << report;
        EXPECT_NE(report.find(std::string("changed ") + c.target + " (through the link " + contents + "/Info.plist)"),
                  std::string::npos)
            << report;
        struct stat st;
        ASSERT_EQ(lstat((root + contents + "/Info.plist").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_NE(Slurp(root + c.target).find("<string>libquenwick-ifd.so</string>"), std::string::npos);
        EXPECT_EQ(Slurp(root + contents + "/Linux/libquenwick-ifd.so"), "ELF-bridge");
        EXPECT_EQ(Config(contents + "/Linux").driver, contents + "/Linux/libccid.so");

        report.clear();
        ASSERT_EQ(qwpcsc::PcscUnregister(opts, report), qwpcsc::kInstallOk) << report;
        EXPECT_NE(report.find(std::string("restored ") + c.target), std::string::npos) << report;
        EXPECT_EQ(Snapshot(root), before);
    }
}

TEST_F(InstallTree, UnregisterRemakesAMissingLinkAndKeepsAReplacedOne)
{
    const std::string link = root + "/usr/lib/pcsc/drivers/ifd-ccid.bundle/Contents/Info.plist";
    unlink(link.c_str());
    Put(root + "/etc/libccid_Info.plist", kPlist);
    ASSERT_EQ(symlink("/etc/libccid_Info.plist", link.c_str()), 0);
    const auto before = Snapshot(root);
    std::string report;
    ASSERT_EQ(qwpcsc::PcscRegister(opts, report), qwpcsc::kInstallOk) << report;
    unlink(link.c_str());
    ASSERT_EQ(qwpcsc::PcscUnregister(opts, report), qwpcsc::kInstallOk) << report;
    EXPECT_NE(report.find("restored the link"), std::string::npos) << report;
    EXPECT_EQ(Snapshot(root), before);

    // something else in the link's place now: left as it is
    ASSERT_EQ(qwpcsc::PcscRegister(opts, report), qwpcsc::kInstallOk) << report;
    unlink(link.c_str());
    Put(link, "<plist>mine</plist>");
    report.clear();
    ASSERT_EQ(qwpcsc::PcscUnregister(opts, report), qwpcsc::kInstallOk) << report;
    EXPECT_NE(report.find("is no longer the link"), std::string::npos) << report;
    EXPECT_EQ(Slurp(link), "<plist>mine</plist>");
    EXPECT_EQ(Slurp(root + "/etc/libccid_Info.plist"), kPlist);
}

TEST(InstallRoot, BothRefuseWithoutRootOnTheSystem)
{
    auto run = [](bool reg) {
        qwpcsc::InstallOptions o;  // the system's own tree
        o.restartPcscd = false;
        std::string report;
        int rc = reg ? qwpcsc::PcscRegister(o, report) : qwpcsc::PcscUnregister(o, report);
        return std::make_pair(rc, report);
    };
    if (geteuid() != 0) {
        for (bool reg : {true, false}) {
            auto [rc, report] = run(reg);
            EXPECT_EQ(rc, qwpcsc::kInstallNotRoot);
            EXPECT_NE(report.find("needs root"), std::string::npos) << report;
        }
        return;
    }
    // As root: check in a child that gives up root first.
    for (bool reg : {true, false}) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(10);
            auto [rc, report] = run(reg);
            _exit(rc == qwpcsc::kInstallNotRoot && report.find("needs root") != std::string::npos ? 0 : 11);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << (reg ? "Register" : "Unregister");
    }
}

TEST(InstallSeam, InfCommandsAreRecognised)
{
    EXPECT_EQ(qwpcsc::PcscInstallFromInfCommand("Bogus 128 /x/QuenwickFilt.inf"), qwpcsc::kInstallBadArgs);
}

}  // namespace
