/* Win32 side of the capture driver's smoke test under Wine: opens the
 * control device as the program does and runs its real flow.
 *
 * 1. version, timing (4 bytes, result 5 as no reader is registered: the
 *    driver found its clocks when it loaded), start, stop, and a read that
 *    takes the end marker (20 bytes: markers carry no time block);
 * 2. a read waiting in one thread while another thread sends the version
 *    request and a stop (the program's monitor thread and its user), the
 *    stop's end marker ending the read;
 * 3. CancelIoEx on a waiting read: it ends with ERROR_OPERATION_ABORTED;
 * 4. a process with a waiting read killed: it ends, and its read takes no
 *    record from the next recording;
 * each in under a second, and the driver serves on afterwards.
 *
 * Run as "control_smoke.exe read" it is the child of step 4: it opens the
 * device and waits in a read. */
#include <windows.h>
#include <stdio.h>
#include <string.h>

#define IOCTL_START       0x00222008
#define IOCTL_STOP        0x0022200C
#define IOCTL_VERSION     0x002223FC
#define IOCTL_TIMING      0x0022201C
#define IOCTL_START_OWNED 0x00222020
#define IOCTL_BATCH_READS 0x00222024
#define END_MARKER        0x00310050

static unsigned get32(const unsigned char* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | ((unsigned)p[3] << 24);
}

static HANDLE OpenControl(void)
{
    return CreateFileW(L"\\\\.\\QuenwickFilt", 3, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
}

static int Version(HANDLE h)
{
    WCHAR ver[260];
    DWORD n = 0;
    if (!DeviceIoControl(h, IOCTL_VERSION, NULL, 0, ver, 520, &n, NULL) || n != 16 || wcscmp(ver, L"1.5.0.0") != 0) {
        printf("version failed %lu n=%lu\n", GetLastError(), n);
        return 0;
    }
    return 1;
}

static int Control(HANDLE h, DWORD code, const char* what)
{
    DWORD word = 0xFFFFFFFF, n = 0;
    if (!DeviceIoControl(h, code, NULL, 0, &word, 4, &n, NULL) || n != 4) {
        printf("%s failed %lu n=%lu\n", what, GetLastError(), n);
        return 0;
    }
    return 1;
}

static int Timing(HANDLE h)
{
    DWORD word = 0xFFFFFFFF, n = 0;
    if (!DeviceIoControl(h, IOCTL_TIMING, NULL, 0, &word, 4, &n, NULL) || n != 4 || word != 5) {
        printf("timing failed %lu n=%lu word=%lu\n", GetLastError(), n, word);
        return 0;
    }
    printf("timing: %lu bytes, result %lu\n", n, word);
    return 1;
}

/* A read of the control device on a thread of its own. */
struct Read {
    HANDLE h;
    HANDLE thread;
    BOOL ok;
    DWORD error, bytes;
    unsigned char rec[1024];
};

static DWORD WINAPI ReadThread(void* p)
{
    struct Read* r = (struct Read*)p;
    r->ok = ReadFile(r->h, r->rec, sizeof r->rec, &r->bytes, NULL);
    r->error = r->ok ? 0 : GetLastError();
    return 0;
}

static int StartRead(struct Read* r, HANDLE h)
{
    memset(r, 0, sizeof *r);
    r->h = h;
    r->thread = CreateThread(NULL, 0, ReadThread, r, 0, NULL);
    if (r->thread == NULL) {
        printf("CreateThread failed %lu\n", GetLastError());
        return 0;
    }
    /* It must still be waiting a moment later: nothing is queued. */
    if (WaitForSingleObject(r->thread, 300) != WAIT_TIMEOUT) {
        printf("a read with nothing queued returned at once (ok=%d error=%lu bytes=%lu)\n", r->ok, r->error, r->bytes);
        return 0;
    }
    return 1;
}

/* The read ends within a second. */
static int Ended(struct Read* r, const char* what)
{
    DWORD t0 = GetTickCount();
    DWORD w = WaitForSingleObject(r->thread, 1000);
    CloseHandle(r->thread);
    if (w != WAIT_OBJECT_0) {
        printf("%s: the waiting read did not return within a second\n", what);
        return 0;
    }
    printf("%s: the read returned after %lu ms\n", what, GetTickCount() - t0);
    return 1;
}

static int IsEndMarker(struct Read* r)
{
    return r->ok && r->bytes == 20 && get32(r->rec) == END_MARKER && get32(r->rec + 4) == 0xFFFFFFFF;
}

static int Child(void)
{
    unsigned char rec[1024];
    DWORD n = 0;
    HANDLE h = OpenControl();
    if (h == INVALID_HANDLE_VALUE)
        return 2;
    printf("child: waiting in a read\n");
    fflush(stdout);
    ReadFile(h, rec, sizeof rec, &n, NULL);
    return 3; /* never reached: the parent kills it first */
}

int main(int argc, char** argv)
{
    HANDLE h, user, h3;
    struct Read r;
    DWORD n = 0;
    unsigned char rec[1024];

    if (argc > 1 && strcmp(argv[1], "read") == 0)
        return Child();
    if (argc > 1 && strcmp(argv[1], "absent") == 0) {
        /* The driver is not loaded, or has no control device. */
        h = OpenControl();
        if (h == INVALID_HANDLE_VALUE) {
            printf("no control device (error %lu): ok\n", GetLastError());
            return 0;
        }
        printf("the control device opens\n");
        CloseHandle(h);
        return 1;
    }

    /* 1. The plain sequence. */
    h = OpenControl();
    if (h == INVALID_HANDLE_VALUE) {
        printf("open failed %lu\n", GetLastError());
        return 1;
    }
    if (!Version(h) || !Timing(h) || !Control(h, IOCTL_START, "start") || !Control(h, IOCTL_STOP, "stop"))
        return 1;
    if (!ReadFile(h, rec, sizeof rec, &n, NULL) || n != 20 || get32(rec) != END_MARKER ||
        get32(rec + 4) != 0xFFFFFFFF) {
        printf("read failed %lu n=%lu\n", GetLastError(), n);
        return 1;
    }
    printf("version 1.5.0.0, end marker of %lu bytes: ok\n", n);

    /* 2. The monitor thread waits while the user asks for the version and
     * stops, on a handle of its own. */
    if (!Control(h, IOCTL_START, "start") || !StartRead(&r, h))
        return 1;
    user = OpenControl();
    if (user == INVALID_HANDLE_VALUE) {
        printf("second open failed %lu\n", GetLastError());
        return 1;
    }
    if (!Version(user) || !Control(user, IOCTL_STOP, "stop while a read waits"))
        return 1;
    if (!Ended(&r, "stop from another thread") || !IsEndMarker(&r)) {
        printf("the waiting read did not take the end marker (ok=%d error=%lu bytes=%lu)\n", r.ok, r.error, r.bytes);
        return 1;
    }

    /* 3. CancelIoEx from another thread. */
    h3 = OpenControl();
    if (h3 == INVALID_HANDLE_VALUE || !StartRead(&r, h3))
        return 1;
    if (!CancelIoEx(h3, NULL)) {
        printf("CancelIoEx failed %lu\n", GetLastError());
        return 1;
    }
    if (!Ended(&r, "CancelIoEx"))
        return 1;
    if (r.ok || r.error != ERROR_OPERATION_ABORTED) {
        printf("the cancelled read ended with ok=%d error=%lu\n", r.ok, r.error);
        return 1;
    }
    CloseHandle(h3);

    /* 4. A process waiting in a read is killed. */
    {
        WCHAR self[MAX_PATH], cmd[MAX_PATH + 16];
        STARTUPINFOW si;
        PROCESS_INFORMATION pi;
        DWORD t0;
        memset(&si, 0, sizeof si);
        si.cb = sizeof si;
        GetModuleFileNameW(NULL, self, MAX_PATH);
        swprintf(cmd, MAX_PATH + 16, L"\"%ls\" read", self);
        if (!CreateProcessW(self, cmd, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
            printf("CreateProcess failed %lu\n", GetLastError());
            return 1;
        }
        if (WaitForSingleObject(pi.hProcess, 1500) != WAIT_TIMEOUT) {
            printf("the child did not stay in its read\n");
            return 1;
        }
        t0 = GetTickCount();
        TerminateProcess(pi.hProcess, 9);
        if (WaitForSingleObject(pi.hProcess, 1000) != WAIT_OBJECT_0) {
            printf("the killed process with a waiting read did not end within a second\n");
            return 1;
        }
        printf("killed process: ended after %lu ms\n", GetTickCount() - t0);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }

    /* The driver serves on, and the dead process's read took nothing: the
     * next recording's end marker comes to this read. */
    if (!Version(user) || !Control(user, IOCTL_START, "start after the kill") || !StartRead(&r, h) ||
        !Control(user, IOCTL_STOP, "stop after the kill"))
        return 1;
    if (!Ended(&r, "next recording") || !IsEndMarker(&r)) {
        printf("the next recording's read did not take its end marker\n");
        return 1;
    }
    CloseHandle(user);
    CloseHandle(h);
    printf("pending reads, stop from another thread, CancelIoEx and a killed reader: ok\n");

    /* 5. An owned start and batched reads: the end marker comes framed. */
    h = OpenControl();
    if (h == INVALID_HANDLE_VALUE || !Control(h, IOCTL_BATCH_READS, "batched reads") ||
        !Control(h, IOCTL_START_OWNED, "owned start") || !Control(h, IOCTL_STOP, "stop"))
        return 1;
    {
        static unsigned char batch[64 * 1024];
        if (!ReadFile(h, batch, sizeof batch, &n, NULL) || n != 24 || get32(batch) != 20 ||
            get32(batch + 4) != END_MARKER) {
            printf("batched read failed %lu n=%lu\n", GetLastError(), n);
            return 1;
        }
    }
    CloseHandle(h);
    printf("owned start, batched read of the end marker (24 bytes): ok\n");
    return 0;
}
