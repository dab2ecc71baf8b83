// The program's platform services on Windows: the control device through
// CreateFileW / DeviceIoControl / ReadFile, the reader enumeration through
// the setup API and the registry, device notifications, and the system's INF
// installer. The declarations carry no Windows types, so the program's code
// can include this header without the Windows headers.
#pragma once

#include "engine/Platform.h"

#include <cstdint>
#include <memory>
#include <string>

std::shared_ptr<IPlatform> MakeWin32Platform();

// SetPlatform(MakeWin32Platform()).
void InstallWin32Platform();

// Full path of the running executable (UTF-8); empty on failure.
std::string Win32ExecutablePath();

// For a window of the program's own (the main frame): registers hwnd (an
// HWND) for arrival and removal notices of the smart card reader interface
// class. Returns the notification handle (HDEVNOTIFY), nullptr on failure.
void* Win32RegisterReaderNotifications(void* hwnd);
void Win32UnregisterReaderNotifications(void* handle);

// The WM_DEVICECHANGE event in wParam as ApplyDeviceChange's argument: 0 for
// DBT_DEVICEARRIVAL, 1 for DBT_DEVICEREMOVECOMPLETE, -1 for any other.
int Win32DeviceChangeArgument(uintptr_t wParam);
