#include "PcscInstall.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "BridgeConfig.h"
#include "PcscInstallText.h"

#ifndef QW_BRIDGE_BUILD_PATH
#define QW_BRIDGE_BUILD_PATH ""
#endif
#ifndef QW_HOST_BUILD_PATH
#define QW_HOST_BUILD_PATH ""
#endif
// Where a package installs the bridge and the capture host that Register
// copies into place.
#ifndef QW_PCSC_INSTALLED_DIR
#define QW_PCSC_INSTALLED_DIR "/usr/lib/quenwick-pcsc"
#endif

namespace qwpcsc {

namespace {

constexpr const char* kManifestName = "manifest";
constexpr const char* kHostLibName = "libquenwick-pcsc-host.so";

// ---- small file helpers ----------------------------------------------------

std::string Join(const std::string& a, const std::string& b)
{
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    bool as = a.back() == '/', bs = b.front() == '/';
    if (as && bs)
        return a + b.substr(1);
    if (!as && !bs)
        return a + "/" + b;
    return a + b;
}

std::string Dirname(const std::string& p)
{
    size_t s = p.rfind('/');
    if (s == std::string::npos)
        return ".";
    return s == 0 ? "/" : p.substr(0, s);
}

std::string Basename(const std::string& p)
{
    size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

bool Exists(const std::string& p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

bool IsDir(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ReadFile(const std::string& p, std::string& out, std::string& err)
{
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = p + ": " + std::strerror(errno);
        return false;
    }
    out.clear();
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = p + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

bool WriteAll(int fd, const std::string& data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Writes a file through a temporary in the same folder and a rename, with
// the given mode and owner; the old content stays whole if anything fails.
bool WriteFileAtomic(const std::string& p, const std::string& data, mode_t mode, uid_t uid, gid_t gid, std::string& err)
{
    std::string tmp = Join(Dirname(p), ".quenwick-tmp-" + Basename(p));
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        err = tmp + ": " + std::strerror(errno);
        return false;
    }
    bool ok = WriteAll(fd, data) && fchmod(fd, mode & 07777) == 0;
    if (ok && geteuid() == 0)
        ok = fchown(fd, uid, gid) == 0;
    ok = ok && fsync(fd) == 0;
    int e = errno;
    close(fd);
    if (!ok || rename(tmp.c_str(), p.c_str()) != 0) {
        if (ok)
            e = errno;
        unlink(tmp.c_str());
        err = p + ": " + std::strerror(e);
        return false;
    }
    return true;
}

// mkdir -p of a real path; appends the folders it made, outermost first.
bool MakeDirs(const std::string& p, std::vector<std::string>& made, std::string& err)
{
    if (p.empty() || IsDir(p))
        return true;
    if (!MakeDirs(Dirname(p), made, err))
        return false;
    if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) {
        err = p + ": " + std::strerror(errno);
        return false;
    }
    made.push_back(p);
    return true;
}

bool SafeField(const std::string& s)
{
    return s.find_first_of("\t\n\r") == std::string::npos;
}

// Resolves a system path the way the system would see it, inside the tree
// under `root`: every symbolic link on the way is followed, an absolute link
// target starts again at the tree's top and ".." never climbs above it.
// Returns the resolved system path (its last part need not exist), or an
// empty string with the reason in `why` (a loop, a name that is too long).
std::string ResolveInRoot(const std::string& root, const std::string& sysPath, std::string& why)
{
    std::vector<std::string> todo;  // components still to walk, last one first
    auto push = [&](const std::string& path) {
        std::vector<std::string> parts;
        size_t s = 0;
        while (s <= path.size()) {
            size_t t = path.find('/', s);
            if (t == std::string::npos)
                t = path.size();
            if (t > s)
                parts.push_back(path.substr(s, t - s));
            s = t + 1;
        }
        for (auto it = parts.rbegin(); it != parts.rend(); ++it)
            todo.push_back(*it);
    };
    push(sysPath);
    std::vector<std::string> done;
    auto joined = [&] {
        std::string p;
        for (const auto& d : done)
            p += "/" + d;
        return p.empty() ? std::string("/") : p;
    };
    int links = 0;
    while (!todo.empty()) {
        std::string c = todo.back();
        todo.pop_back();
        if (c == ".")
            continue;
        if (c == "..") {
            if (!done.empty())
                done.pop_back();
            continue;
        }
        done.push_back(c);
        const std::string real = Join(root, joined());
        struct stat st;
        if (lstat(real.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            continue;
        if (++links > 40) {
            why = "too many levels of symbolic links";
            return {};
        }
        char buf[4096];
        ssize_t n = readlink(real.c_str(), buf, sizeof buf);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) {
            why = "unreadable symbolic link " + joined();
            return {};
        }
        std::string target(buf, static_cast<size_t>(n));
        done.pop_back();
        if (target[0] == '/')
            done.clear();
        push(target);
    }
    return joined();
}

// ---- the plan ----------------------------------------------------------------

struct Modified {
    std::string sysPath;   // as pcscd knows it (the file itself, links resolved)
    std::string original;  // bytes before
    std::string changed;   // bytes after
    struct stat st {};
    // The symbolic link through which pcscd finds the file, if any (its
    // path and target text), kept in the record so that Unregister can
    // tell that it is still in place.
    std::string linkSys;
    std::string linkTarget;
    struct stat linkSt {};
};

struct BridgeCopy {
    std::string libSys;  // where the copy goes (system path)
    BridgeConfig cfg;
};

std::string DriverShortName(const std::string& driverPath)
{
    std::string b = Basename(driverPath);
    if (b.rfind("lib", 0) == 0)
        b = b.substr(3);
    size_t so = b.find(".so");
    if (so != std::string::npos && so > 0)
        b = b.substr(0, so);
    std::string out;
    for (char c : b)
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
    return out.empty() ? "driver" : out;
}

// Whether a driver library is an IFD handler of API version 3: its symbol
// table names IFDHCreateChannelByName. Read from the file, not loaded: the
// installer runs no driver code. Older handlers are left unwrapped (their
// IFDHControl takes other arguments).
bool IsIfdV3(const std::string& real)
{
    std::string bytes, err;
    if (!ReadFile(real, bytes, err))
        return false;
    static const char kSym[] = "IFDHCreateChannelByName";
    return bytes.find(std::string(kSym, sizeof kSym)) != std::string::npos;  // with its NUL
}

bool IsRootTree(const InstallOptions& o)
{
    return o.root.empty() || o.root == "/";
}

std::string FindDefault(const std::string& given, const char* built, const std::string& installed,
                        const std::string& name)
{
    if (!given.empty())
        return given;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = 0;
        std::string p = Join(Dirname(self), name);
        if (Exists(p))
            return p;
    }
    if (built[0] && Exists(built))
        return built;
    if (Exists(installed))
        return installed;
    return std::string();
}

// ---- restarting pcscd ----------------------------------------------------------

void RestartPcscd(const InstallOptions& o, std::string& report)
{
    if (!o.restartPcscd || !IsRootTree(o))
        return;
    if (IsDir("/run/systemd/system") && access("/usr/bin/systemctl", X_OK) == 0) {
        // try-restart: restarts the service only if it runs; a socket-activated
        // pcscd that is not running starts with the new configuration anyway.
        pid_t pid = fork();
        if (pid == 0) {
            execl("/usr/bin/systemctl", "systemctl", "try-restart", "pcscd.service", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            report += "pcscd restarted (systemd)\n";
        else
            report += "could not restart pcscd through systemd; restart it by hand\n";
        return;
    }
    std::string text, err;
    if (!ReadFile("/run/pcscd/pcscd.pid", text, err)) {
        report += "pcscd is not running\n";
        return;
    }
    long pid = std::strtol(text.c_str(), nullptr, 10);
    if (pid <= 1 || kill(static_cast<pid_t>(pid), 0) != 0) {
        report += "pcscd is not running\n";
        return;
    }
    // Only a process that really is pcscd is signalled.
    std::string comm;
    if (!ReadFile("/proc/" + std::to_string(pid) + "/comm", comm, err) || comm.rfind("pcscd", 0) != 0) {
        report += "the pcscd pid file names another process; pcscd left alone\n";
        return;
    }
    kill(static_cast<pid_t>(pid), SIGTERM);
    // Gone, or a zombie that its parent has not reaped yet.
    auto running = [&] {
        std::string stat, e;
        if (kill(static_cast<pid_t>(pid), 0) != 0 || !ReadFile("/proc/" + std::to_string(pid) + "/stat", stat, e))
            return false;
        size_t close = stat.rfind(')');
        return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
    };
    for (int i = 0; i < 150 && running(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pid_t child = fork();
    if (child == 0) {
        execl("/usr/sbin/pcscd", "pcscd", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        report += "pcscd restarted\n";
    else
        report += "pcscd stopped but could not be started again; start it by hand\n";
}

// ---- undoing from a manifest ------------------------------------------------------

// Restores and removes everything a manifest names. Missing pieces are
// skipped (an install that failed half-way is undone the same way).
bool Undo(const InstallOptions& o, const Manifest& m, std::string& report)
{
    bool ok = true;
    std::string err;
    const std::string stateReal = Join(o.root, o.stateDir);
    for (const auto& e : m.entries) {
        if (e.kind != "MODIFIED")
            continue;
        const std::string real = Join(o.root, e.fields[0]);
        std::string original;
        if (!ReadFile(Join(stateReal, e.fields[1]), original, err)) {
            report += "cannot restore " + e.fields[0] + ": " + err + "\n";
            ok = false;
            continue;
        }
        mode_t mode = static_cast<mode_t>(std::strtoul(e.fields[2].c_str(), nullptr, 8));
        uid_t uid = static_cast<uid_t>(std::strtoul(e.fields[3].c_str(), nullptr, 10));
        gid_t gid = static_cast<gid_t>(std::strtoul(e.fields[4].c_str(), nullptr, 10));
        if (!WriteFileAtomic(real, original, mode, uid, gid, err)) {
            report += "cannot restore " + e.fields[0] + ": " + err + "\n";
            ok = false;
            continue;
        }
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = std::strtoll(e.fields[5].c_str(), nullptr, 10);
        times[0].tv_nsec = times[1].tv_nsec = std::strtol(e.fields[6].c_str(), nullptr, 10);
        utimensat(AT_FDCWD, real.c_str(), times, AT_SYMLINK_NOFOLLOW);
        report += "restored " + e.fields[0] + "\n";
    }
    // The links through which pcscd found a changed file: Register left them
    // alone; one that went missing meanwhile is made again as it was, one
    // that now is something else is not overwritten.
    for (const auto& e : m.entries) {
        if (e.kind != "LINK")
            continue;
        const std::string real = Join(o.root, e.fields[0]);
        const std::string& target = e.fields[1];
        struct stat st;
        if (lstat(real.c_str(), &st) == 0) {
            char buf[4096];
            ssize_t n = S_ISLNK(st.st_mode) ? readlink(real.c_str(), buf, sizeof buf) : -1;
            if (n < 0 || std::string(buf, static_cast<size_t>(n)) != target) {
                report += "left alone: " + e.fields[0] + " is no longer the link to " + target + "\n";
                continue;
            }
        } else if (errno != ENOENT || symlink(target.c_str(), real.c_str()) != 0) {
            report += "cannot restore the link " + e.fields[0] + ": " + std::strerror(errno) + "\n";
            ok = false;
            continue;
        } else {
            if (geteuid() == 0 &&
                lchown(real.c_str(), static_cast<uid_t>(std::strtoul(e.fields[2].c_str(), nullptr, 10)),
                       static_cast<gid_t>(std::strtoul(e.fields[3].c_str(), nullptr, 10))) != 0)
                report += "cannot give the link " + e.fields[0] + " its owner back: " + std::strerror(errno) + "\n";
            report += "restored the link " + e.fields[0] + " -> " + target + "\n";
        }
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = std::strtoll(e.fields[4].c_str(), nullptr, 10);
        times[0].tv_nsec = times[1].tv_nsec = std::strtol(e.fields[5].c_str(), nullptr, 10);
        utimensat(AT_FDCWD, real.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    for (const auto& e : m.entries) {
        if (e.kind != "CREATED")
            continue;
        const std::string real = Join(o.root, e.fields[0]);
        if (unlink(real.c_str()) != 0 && errno != ENOENT) {
            report += "cannot remove " + e.fields[0] + ": " + std::strerror(errno) + "\n";
            ok = false;
        }
    }
    for (auto it = m.entries.rbegin(); it != m.entries.rend(); ++it) {
        if (it->kind != "CREATEDDIR")
            continue;
        const std::string real = Join(o.root, it->fields[0]);
        if (rmdir(real.c_str()) != 0 && errno != ENOENT) {
            if (errno == ENOTEMPTY || errno == EEXIST) {
                report += "left " + it->fields[0] + " in place: it holds files of others\n";
            } else {
                report += "cannot remove " + it->fields[0] + ": " + std::strerror(errno) + "\n";
                ok = false;
            }
        }
    }
    return ok;
}

bool RootCheck(const InstallOptions& o, const char* what, std::string& report)
{
    if (IsRootTree(o) && geteuid() != 0) {
        report += std::string(what) + " needs root: run it as root (for example through sudo)\n";
        return false;
    }
    return true;
}

bool LoadManifest(const InstallOptions& o, Manifest& m, bool& present, std::string& err)
{
    const std::string path = Join(Join(o.root, o.stateDir), kManifestName);
    present = Exists(path);
    if (!present)
        return true;
    std::string text;
    return ReadFile(path, text, err) && ParseManifest(text, m, err);
}

// Removes the state folder's own files: the backups, the manifest, and the
// folders that the install made for them (STATEDIR).
void RemoveState(const InstallOptions& o, const Manifest& m)
{
    const std::string stateReal = Join(o.root, o.stateDir);
    for (const auto& e : m.entries)
        if (e.kind == "MODIFIED")
            unlink(Join(stateReal, e.fields[1]).c_str());
    unlink(Join(stateReal, kManifestName).c_str());
    for (auto it = m.entries.rbegin(); it != m.entries.rend(); ++it)
        if (it->kind == "STATEDIR")
            rmdir(Join(o.root, it->fields[0]).c_str());
}

int DoUnregister(const InstallOptions& o, std::string& report)
{
    Manifest m;
    bool present = false;
    std::string err;
    if (!LoadManifest(o, m, present, err)) {
        report += "cannot read the install record: " + err + "\n";
        return kInstallFailed;
    }
    if (!present) {
        report += "the capture bridge is not registered; nothing to do\n";
        return kInstallOk;
    }
    bool ok = Undo(o, m, report);
    if (!ok) {
        report += "some files could not be restored; the install record is kept in " + o.stateDir + "\n";
        return kInstallFailed;
    }
    RemoveState(o, m);
    report += "capture bridge unregistered\n";
    return kInstallOk;
}

InstallOptions Normalize(const InstallOptions& in)
{
    InstallOptions o = in;
    while (o.root.size() > 1 && o.root.back() == '/')
        o.root.pop_back();
    if (o.root.empty())
        o.root = "/";
    for (std::string* p : {&o.confDir, &o.dropDir, &o.libDir, &o.stateDir})
        while (p->size() > 1 && p->back() == '/')
            p->pop_back();
    return o;
}

}  // namespace

int PcscUnregister(const InstallOptions& in, std::string& report)
{
    const InstallOptions o = Normalize(in);
    if (!RootCheck(o, "Unregister", report))
        return kInstallNotRoot;
    int rc = DoUnregister(o, report);
    if (rc == kInstallOk)
        RestartPcscd(o, report);
    return rc;
}

namespace {

// One Register run: finds the reader drivers pcscd loads (reader.conf.d
// entries, USB driver bundles), plans a bridge copy above each, writes the
// install record and the backups, then makes the changes. Each step adds
// its lines to the report.
class CRegistration {
public:
    CRegistration(const InstallOptions& o, std::string& report) : m_o(o), m_report(report) {}

    int Run()
    {
        if (!FoldersAreSafe())
            return kInstallBadArgs;
        if (!ReadSources() || !UndoEarlierRegister())
            return kInstallFailed;
        m_hostSys = m_hostBytes.empty() ? std::string() : Join(m_o.libDir, kHostLibName);
        if (!PlanReaderConfs() || !PlanBundles())
            return kInstallFailed;
        if (m_modified.empty()) {
            m_report += "no reader driver to wrap was found: nothing was registered\n";
            return kInstallNothingToWrap;
        }
        // The record is written before anything else changes, so that a
        // failure half-way (or a crash) can be undone by Unregister.
        if (!MakeStateFolder())
            return kInstallFailed;
        PlanRecord();
        if (!WriteBackupsAndRecord())
            return kInstallFailed;
        const int rc = Apply();
        if (rc != kInstallOk)
            return rc;
        m_report += "capture bridge registered\n";
        RestartPcscd(m_o, m_report);
        return kInstallOk;
    }

private:
    bool FoldersAreSafe()
    {
        for (const std::string* p : {&m_o.confDir, &m_o.dropDir, &m_o.libDir, &m_o.stateDir})
            if (p->empty() || (*p)[0] != '/' || !SafeField(*p)) {
                m_report += "bad folder '" + *p + "'\n";
                return false;
            }
        return true;
    }

    // The bridge library and the capture host to install (built beside
    // this program, in the build tree or installed).
    bool ReadSources()
    {
        const std::string bridgeSrc = FindDefault(m_o.bridgeLib, QW_BRIDGE_BUILD_PATH,
                                                  Join(QW_PCSC_INSTALLED_DIR, kBridgeLibName), kBridgeLibName);
        if (bridgeSrc.empty() || !ReadFile(bridgeSrc, m_bridgeBytes, m_err)) {
            m_report += "cannot find the bridge library " + std::string(kBridgeLibName) +
                        (m_err.empty() ? "" : ": " + m_err) + "\n";
            return false;
        }
        const std::string hostSrc = m_o.hostLib.empty()
                                        ? FindDefault("", QW_HOST_BUILD_PATH, Join(QW_PCSC_INSTALLED_DIR, kHostLibName),
                                                      kHostLibName)
                                        : m_o.hostLib;
        if (!hostSrc.empty() && !ReadFile(hostSrc, m_hostBytes, m_err)) {
            m_report += "cannot read the capture host " + hostSrc + ": " + m_err + "\n";
            return false;
        }
        return true;
    }

    // A second Register refreshes: the old one is undone first.
    bool UndoEarlierRegister()
    {
        Manifest old;
        bool present = false;
        if (!LoadManifest(m_o, old, present, m_err)) {
            m_report += "cannot read the install record: " + m_err + "\n";
            return false;
        }
        if (!present)
            return true;
        m_report += "already registered: refreshing\n";
        return DoUnregister(m_o, m_report) == kInstallOk;
    }

    BridgeConfig MakeConfig(const std::string& driver, const std::string& name) const
    {
        BridgeConfig c;
        c.driver = driver;
        c.name = name;
        c.host = m_hostSys;
        c.socketDir = m_o.socketDir;
        c.group = m_o.group;
        return c;
    }

    // Records the link pcscd opens to reach `file` (the first part of the
    // path `sys` that is one).
    void NoteLink(const std::string& sys, Modified& mod) const
    {
        struct stat lst;
        if (lstat(Join(m_o.root, sys).c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode))
            return;
        char buf[4096];
        ssize_t n = readlink(Join(m_o.root, sys).c_str(), buf, sizeof buf);
        if (n > 0 && static_cast<size_t>(n) < sizeof buf && SafeField(std::string(buf, static_cast<size_t>(n)))) {
            mod.linkSys = sys;
            mod.linkTarget.assign(buf, static_cast<size_t>(n));
            mod.linkSt = lst;
        }
    }

    // Opens a configuration file the way pcscd does, through any symbolic
    // links (resolved inside the tree): fills `mod` with the file that will
    // be changed. Returns 1 when the file is to be used, 0 when it is left
    // alone (the reason is in the report), -1 on a read error.
    int OpenConfig(const std::string& sys, Modified& mod)
    {
        if (!SafeField(sys)) {
            m_report += "left alone (odd name): " + sys + "\n";
            return 0;
        }
        std::string why;
        const std::string file = ResolveInRoot(m_o.root, sys, why);
        if (file.empty()) {
            m_report += "left alone (" + why + "): " + sys + "\n";
            return 0;
        }
        const std::string real = Join(m_o.root, file);
        if (lstat(real.c_str(), &mod.st) != 0) {
            m_report += "left alone (" +
                        std::string(file == sys ? "cannot be read" : "link to a missing file " + file) + "): " + sys +
                        "\n";
            return 0;
        }
        if (!S_ISREG(mod.st.st_mode)) {
            m_report += "left alone (not a regular file): " + sys + "\n";
            return 0;
        }
        if (!SafeField(file)) {
            m_report += "left alone (odd name): " + file + "\n";
            return 0;
        }
        if (!m_seenFiles.insert(file).second) {
            m_report += "left alone (the same file as another entry, " + file + "): " + sys + "\n";
            return 0;
        }
        if (file != sys)
            NoteLink(sys, mod);
        if (!ReadFile(real, mod.original, m_err)) {
            m_report += "cannot read " + m_err + "\n";
            return -1;
        }
        mod.sysPath = file;
        return 1;
    }

    static std::string Describe(const Modified& mod)
    {
        return mod.sysPath + (mod.linkSys.empty() ? std::string() : " (through the link " + mod.linkSys + ")");
    }

    // The names in a folder that `keep` accepts, sorted (none for a folder
    // that cannot be read).
    template <class Keep>
    static std::vector<std::string> ListFolder(const std::string& real, Keep keep)
    {
        std::vector<std::string> names;
        if (DIR* d = opendir(real.c_str())) {
            while (dirent* de = readdir(d))
                if (keep(std::string(de->d_name)))
                    names.push_back(de->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // The bridge copy for a reader.conf LIBPATH value; empty to leave the
    // line alone. A driver named by several entries gets one copy.
    std::string WrapLibPath(const std::string& driver, const std::string& sys)
    {
        if (driver[0] != '/' || !SafeField(driver)) {
            m_report += "left alone (not an absolute path): LIBPATH " + driver + " in " + sys + "\n";
            return {};
        }
        if (driver.rfind(m_o.libDir + "/", 0) == 0) {
            m_report += "left alone (already a capture bridge): LIBPATH " + driver + " in " + sys + "\n";
            return {};
        }
        auto it = m_serialCopy.find(driver);
        if (it != m_serialCopy.end())
            return it->second;
        std::string why;
        const std::string driverFile = ResolveInRoot(m_o.root, driver, why);
        if (driverFile.empty() || !Exists(Join(m_o.root, driverFile))) {
            m_report += "left alone (driver not found): LIBPATH " + driver + " in " + sys + "\n";
            return {};
        }
        if (!IsIfdV3(Join(m_o.root, driverFile))) {
            m_report += "left alone (not an IFD handler of API version 3): LIBPATH " + driver + " in " + sys + "\n";
            return {};
        }
        std::string name = DriverShortName(driver), unique = name;
        for (int n = 2; m_usedNames.count(unique); n++)
            unique = name + "-" + std::to_string(n);
        m_usedNames.insert(unique);
        std::string lib = Join(Join(m_o.libDir, unique), kBridgeLibName);
        m_serialCopy[driver] = lib;
        m_copies.push_back({lib, MakeConfig(driver, unique)});
        return lib;
    }

    // reader.conf.d entries (serial and other non-USB readers).
    bool PlanReaderConfs()
    {
        const auto files = ListFolder(Join(m_o.root, m_o.confDir), [](const std::string& n) { return n[0] != '.'; });
        for (const auto& f : files) {
            const std::string sys = Join(m_o.confDir, f);
            Modified mod;
            int r = OpenConfig(sys, mod);
            if (r < 0)
                return false;
            if (r == 0)
                continue;
            bool changed = false, anyLib = false;
            mod.changed = RewriteReaderConf(
                mod.original,
                [&](const std::string& driver) -> std::string {
                    anyLib = true;
                    return WrapLibPath(driver, sys);
                },
                changed);
            if (!anyLib)
                m_report += "left alone (no reader entry: no LIBPATH line): " + sys + "\n";
            if (changed)
                m_modified.push_back(std::move(mod));
        }
        return true;
    }

    // One USB driver bundle: its Info.plist names the bridge instead of the
    // driver, and the bridge copy goes into the folder the driver really is in.
    bool PlanBundle(const std::string& b)
    {
        const std::string contents = Join(Join(m_o.dropDir, b), "Contents");
        const std::string plistSys = Join(contents, "Info.plist");
        Modified mod;
        int r = OpenConfig(plistSys, mod);
        if (r <= 0)
            return r == 0;
        size_t vb = 0, ve = 0;
        if (!FindBundleExecutable(mod.original, vb, ve)) {
            m_report += "left alone (no CFBundleExecutable): " + Describe(mod) + "\n";
            return true;
        }
        std::string exe = mod.original.substr(vb, ve - vb);
        if (exe == kBridgeLibName) {
            m_report += "left alone (already a capture bridge): " + Describe(mod) + "\n";
            return true;
        }
        if (exe.find('/') != std::string::npos || !SafeField(exe)) {
            m_report += "left alone (odd executable name '" + exe + "'): " + Describe(mod) + "\n";
            return true;
        }
        std::string why;
        const std::string linuxDir = ResolveInRoot(m_o.root, Join(contents, "Linux"), why);
        const std::string driver = linuxDir.empty() ? std::string() : Join(linuxDir, exe);
        if (driver.empty() || !SafeField(driver) || !Exists(Join(m_o.root, driver))) {
            m_report += "left alone (driver not found): " + Join(Join(contents, "Linux"), exe) + "\n";
            return true;
        }
        const std::string driverFile = ResolveInRoot(m_o.root, driver, why);
        if (driverFile.empty() || !IsIfdV3(Join(m_o.root, driverFile))) {
            m_report += "left alone (not an IFD handler of API version 3): " + driver + "\n";
            return true;
        }
        mod.changed = mod.original.substr(0, vb) + kBridgeLibName + mod.original.substr(ve);
        m_modified.push_back(std::move(mod));
        std::string name = b.substr(0, b.size() - 7);
        m_copies.push_back({Join(linuxDir, kBridgeLibName), MakeConfig(driver, DriverShortName(name))});
        return true;
    }

    bool PlanBundles()
    {
        const auto bundles = ListFolder(Join(m_o.root, m_o.dropDir), [](const std::string& n) {
            return n.size() > 7 && n.compare(n.size() - 7, 7, ".bundle") == 0 && n[0] != '.';
        });
        for (const auto& b : bundles)
            if (!PlanBundle(b))
                return false;
        return true;
    }

    bool MakeStateFolder()
    {
        m_stateReal = Join(m_o.root, m_o.stateDir);
        if (!MakeDirs(m_stateReal, m_madeDirs, m_err)) {
            m_report += "cannot create " + m_o.stateDir + ": " + m_err + "\n";
            return false;
        }
        return true;
    }

    // The folders that the copies and the host need and that do not exist
    // yet, outermost first.
    void PlanFolders()
    {
        std::set<std::string> seen;
        std::vector<std::string> want;
        for (const auto& c : m_copies)
            want.push_back(Dirname(c.libSys));
        if (!m_hostSys.empty())
            want.push_back(Dirname(m_hostSys));
        for (const auto& w : want) {
            std::vector<std::string> chain;
            for (std::string p = w; p != "/" && !IsDir(Join(m_o.root, p)); p = Dirname(p))
                chain.push_back(p);
            std::reverse(chain.begin(), chain.end());
            for (const auto& p : chain)
                if (seen.insert(p).second)
                    m_plannedDirs.push_back(p);
        }
    }

    // The install record: the state folders made for it, the folders and
    // files about to be created, every file about to change (with its
    // backup, mode, owner and time) and the link it is reached through.
    void PlanRecord()
    {
        for (const auto& d : m_madeDirs)
            m_record.entries.push_back({"STATEDIR", {IsRootTree(m_o) ? d : d.substr(m_o.root.size())}});
        PlanFolders();
        for (const auto& d : m_plannedDirs)
            m_record.entries.push_back({"CREATEDDIR", {d}});
        for (const auto& c : m_copies) {
            m_record.entries.push_back({"CREATED", {c.libSys}});
            m_record.entries.push_back({"CREATED", {Join(Dirname(c.libSys), kBridgeConfName)}});
        }
        if (!m_hostSys.empty())
            m_record.entries.push_back({"CREATED", {m_hostSys}});
        for (size_t i = 0; i < m_modified.size(); i++) {
            const Modified& mod = m_modified[i];
            char mode[16];
            std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(mod.st.st_mode & 07777));
            m_record.entries.push_back(
                {"MODIFIED",
                 {mod.sysPath, BackupName(i), mode, std::to_string(mod.st.st_uid), std::to_string(mod.st.st_gid),
                  std::to_string(mod.st.st_mtim.tv_sec), std::to_string(mod.st.st_mtim.tv_nsec)}});
            if (!mod.linkSys.empty())
                m_record.entries.push_back(
                    {"LINK",
                     {mod.linkSys, mod.linkTarget, std::to_string(mod.linkSt.st_uid), std::to_string(mod.linkSt.st_gid),
                      std::to_string(mod.linkSt.st_mtim.tv_sec), std::to_string(mod.linkSt.st_mtim.tv_nsec)}});
        }
    }

    static std::string BackupName(size_t i) { return "backup-" + std::to_string(i); }

    // Removes the first `backups` backups and the state folders made for
    // them (nothing else was touched yet).
    void RemovePartialState(size_t backups)
    {
        for (size_t j = 0; j < backups; j++)
            unlink(Join(m_stateReal, BackupName(j)).c_str());
        for (auto it = m_madeDirs.rbegin(); it != m_madeDirs.rend(); ++it)
            rmdir(it->c_str());
    }

    // Backups first, then the record.
    bool WriteBackupsAndRecord()
    {
        for (size_t i = 0; i < m_modified.size(); i++) {
            if (!WriteFileAtomic(Join(m_stateReal, BackupName(i)), m_modified[i].original, 0600, 0, 0, m_err)) {
                RemovePartialState(i);
                m_report += "cannot save a backup: " + m_err + "\n";
                return false;
            }
        }
        if (!WriteFileAtomic(Join(m_stateReal, kManifestName), FormatManifest(m_record), 0600, 0, 0, m_err)) {
            RemovePartialState(m_modified.size());
            m_report += "cannot write the install record: " + m_err + "\n";
            return false;
        }
        return true;
    }

    // Undoes everything the record names after a failed step.
    int Fail(const std::string& why)
    {
        m_report += why + "\n";
        std::string undo;
        Undo(m_o, m_record, undo);
        RemoveState(m_o, m_record);
        m_report += "nothing was changed\n";
        return kInstallFailed;
    }

    // The folders, the capture host, the bridge copies with their
    // configurations, and last the changed configuration files.
    int Apply()
    {
        for (const auto& d : m_plannedDirs)
            if (mkdir(Join(m_o.root, d).c_str(), 0755) != 0 && errno != EEXIST)
                return Fail("cannot create " + d + ": " + std::strerror(errno));
        if (!m_hostSys.empty() && !WriteFileAtomic(Join(m_o.root, m_hostSys), m_hostBytes, 0755, 0, 0, m_err))
            return Fail("cannot install the capture host: " + m_err);
        for (const auto& c : m_copies) {
            if (!WriteFileAtomic(Join(m_o.root, c.libSys), m_bridgeBytes, 0755, 0, 0, m_err))
                return Fail("cannot install a bridge copy: " + m_err);
            if (!WriteFileAtomic(Join(m_o.root, Join(Dirname(c.libSys), kBridgeConfName)), FormatBridgeConfig(c.cfg),
                                 0644, 0, 0, m_err))
                return Fail("cannot write a bridge configuration: " + m_err);
            m_report += "bridge for " + c.cfg.driver + ": " + c.libSys + "\n";
        }
        for (const auto& mod : m_modified) {
            if (!WriteFileAtomic(Join(m_o.root, mod.sysPath), mod.changed, mod.st.st_mode, mod.st.st_uid, mod.st.st_gid,
                                 m_err))
                return Fail("cannot change " + mod.sysPath + ": " + m_err);
            m_report += "changed " + Describe(mod) + "\n";
        }
        return kInstallOk;
    }

    const InstallOptions& m_o;
    std::string& m_report;
    std::string m_err;
    std::string m_bridgeBytes, m_hostBytes;
    std::string m_hostSys;  // where the capture host goes; empty for none
    std::vector<Modified> m_modified;
    std::vector<BridgeCopy> m_copies;
    std::map<std::string, std::string> m_serialCopy;  // driver sys path -> bridge sys path
    std::set<std::string> m_usedNames;
    std::set<std::string> m_seenFiles;  // resolved files already taken
    std::string m_stateReal;
    std::vector<std::string> m_madeDirs;
    std::vector<std::string> m_plannedDirs;
    Manifest m_record;
};

}  // namespace

int PcscRegister(const InstallOptions& in, std::string& report)
{
    const InstallOptions o = Normalize(in);
    if (!RootCheck(o, "Register", report))
        return kInstallNotRoot;
    return CRegistration(o, report).Run();
}

int PcscStatus(const InstallOptions& in, std::string& report)
{
    const InstallOptions o = Normalize(in);
    const std::string path = Join(Join(o.root, o.stateDir), kManifestName);
    if (!Exists(path)) {
        report += "the capture bridge is not registered\n";
        return kInstallNotRegistered;
    }
    Manifest m;
    bool present = false;
    std::string err;
    if (!LoadManifest(o, m, present, err)) {
        report += "the capture bridge is registered (" + o.stateDir + "/" + kManifestName +
                  "); its record cannot be read: " + err + "\n";
        return kInstallOk;
    }
    report += "the capture bridge is registered\n";
    for (const auto& e : m.entries) {
        if (e.kind == "MODIFIED")
            report += "changed " + e.fields[0] + "\n";
        else if (e.kind == "CREATED")
            report += "added " + e.fields[0] + "\n";
    }
    return kInstallOk;
}

int PcscInstallFromInfCommand(const std::string& command)
{
    bool install;
    std::string rest;
    if (command.rfind("DefaultInstall 128 ", 0) == 0) {
        install = true;
        rest = command.substr(std::strlen("DefaultInstall 128 "));
    } else if (command.rfind("Uninstall 128 ", 0) == 0) {
        install = false;
        rest = command.substr(std::strlen("Uninstall 128 "));
    } else {
        std::fprintf(stderr, "varnolt: unknown installer command '%s'\n", command.c_str());
        return kInstallBadArgs;
    }
    InstallOptions o;
    const std::string dir = Dirname(rest);
    const std::string nextTo = Join(dir, kBridgeLibName);
    if (Exists(nextTo))
        o.bridgeLib = nextTo;
    if (Exists(Join(dir, kHostLibName)))
        o.hostLib = Join(dir, kHostLibName);
    std::string report;
    int rc = install ? PcscRegister(o, report) : PcscUnregister(o, report);
    std::fputs(report.c_str(), stderr);
    return rc;
}

// ---- texts of the installer --------------------------------------------------

std::string FormatManifest(const Manifest& m)
{
    std::string s = std::string(kManifestHeader) + "\n";
    for (const auto& e : m.entries) {
        s += e.kind;
        for (const auto& f : e.fields)
            s += "\t" + f;
        s += "\n";
    }
    return s;
}

bool ParseManifest(const std::string& text, Manifest& m, std::string& err)
{
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (first) {
            if (line != kManifestHeader) {
                err = "not an install manifest";
                return false;
            }
            first = false;
            continue;
        }
        if (line.empty())
            continue;
        Manifest::Entry e;
        size_t s = 0;
        std::vector<std::string> parts;
        for (;;) {
            size_t t = line.find('\t', s);
            parts.push_back(line.substr(s, t == std::string::npos ? std::string::npos : t - s));
            if (t == std::string::npos)
                break;
            s = t + 1;
        }
        e.kind = parts[0];
        e.fields.assign(parts.begin() + 1, parts.end());
        size_t want = e.kind == "MODIFIED" ? 7 : e.kind == "LINK" ? 6 : 1;
        if ((e.kind != "MODIFIED" && e.kind != "CREATED" && e.kind != "CREATEDDIR" && e.kind != "STATEDIR" &&
             e.kind != "LINK") ||
            e.fields.size() != want || e.fields[0].empty() || e.fields[0][0] != '/') {
            err = "bad manifest line: " + line;
            return false;
        }
        m.entries.push_back(std::move(e));
    }
    if (first) {
        err = "empty install manifest";
        return false;
    }
    return true;
}

// Finds the value of CFBundleExecutable in an Info.plist text: the span of
// the text between <string> and </string> that follows the key.
bool FindBundleExecutable(const std::string& plist, size_t& begin, size_t& end)
{
    size_t k = plist.find("<key>CFBundleExecutable</key>");
    if (k == std::string::npos)
        return false;
    size_t s = plist.find("<string>", k);
    if (s == std::string::npos)
        return false;
    // nothing but blanks between the key and its value
    for (size_t i = k + std::strlen("<key>CFBundleExecutable</key>"); i < s; i++)
        if (!std::isspace(static_cast<unsigned char>(plist[i])))
            return false;
    begin = s + std::strlen("<string>");
    end = plist.find("</string>", begin);
    return end != std::string::npos && end > begin;
}

}  // namespace qwpcsc
