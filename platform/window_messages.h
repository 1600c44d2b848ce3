#pragma once
// Messages posted to the window thread.

namespace qv {

constexpr unsigned WM_USER = 0x400;
constexpr unsigned WM_CLOSE = 0x10;
constexpr unsigned WM_DEVICECHANGE = 0x219;
constexpr unsigned WM_SERIAL_ERROR = WM_USER + 400;   // 0x590, wParam = COM number
constexpr unsigned WM_SERIAL_DATA = WM_USER + 500;    // 0x5F4, lParam = ReceivedChunk*
constexpr unsigned WM_PROGRESS_STEP = 0x6BC;          // wParam = channel index, lParam = steps (postCoalesced)
constexpr unsigned WM_INTERRUPT = WM_USER + 0x300;    // a signal asks the program to end
constexpr unsigned WM_LOG_FAILED = WM_USER + 0x301;   // the download log stopped, wParam = errno (0: resumed)
constexpr unsigned WM_REOPEN_LOGS = WM_USER + 0x302;  // SIGUSR1: a rotator moved the logs away

}  // namespace qv
