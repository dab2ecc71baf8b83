/* Win32 side of the capture driver's smoke test under Wine: opens the
 * control device as the program does, asks for the version and for timing
 * (which needs the driver's clocks, looked up when it loads: 4 bytes, result
 * 5 as no reader is registered), starts and stops, and reads the end marker
 * (20 bytes: markers carry no time block). */
#include <windows.h>
#include <stdio.h>
#include <string.h>
static unsigned get32(const unsigned char *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((unsigned)p[3] << 24); }
int main(void)
{
    HANDLE h = CreateFileW(L"\\\\.\\QuenwickFilt", 3, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) { printf("open failed %lu\n", GetLastError()); return 1; }
    WCHAR ver[260]; DWORD n = 0;
    if (!DeviceIoControl(h, 0x002223FC, NULL, 0, ver, 520, &n, NULL) || n != 16 || wcscmp(ver, L"1.5.0.0") != 0) {
        printf("version failed %lu n=%lu\n", GetLastError(), n); return 1; }
    DWORD word = 0xFFFFFFFF;
    if (!DeviceIoControl(h, 0x0022201C, NULL, 0, &word, 4, &n, NULL) || n != 4 || word != 5) {
        printf("timing failed %lu n=%lu word=%lu\n", GetLastError(), n, word); return 1; }
    printf("timing: %lu bytes, result %lu\n", n, word);
    word = 0xFFFFFFFF;
    if (!DeviceIoControl(h, 0x00222008, NULL, 0, &word, 4, &n, NULL) || n != 4) { printf("start failed %lu\n", GetLastError()); return 1; }
    printf("start: %lu bytes, result %lu\n", n, word);
    if (!DeviceIoControl(h, 0x0022200C, NULL, 0, &word, 4, &n, NULL) || n != 4 || word != 0) { printf("stop failed %lu\n", GetLastError()); return 1; }
    printf("stop: %lu bytes, result %lu\n", n, word);
    unsigned char rec[1024];
    if (!ReadFile(h, rec, sizeof rec, &n, NULL) || n != 20 || get32(rec) != 0x00310050 || get32(rec + 4) != 0xFFFFFFFF) {
        printf("read failed %lu n=%lu\n", GetLastError(), n); return 1; }
    printf("version 1.5.0.0, end marker of %lu bytes: ok\n", n);
    CloseHandle(h);
    return 0;
}
