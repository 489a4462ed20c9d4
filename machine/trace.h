// Port and service traffic traces, one switch per device, for a failing test
// to show its I/O. QUILLPOST_TRACE is a comma list of device names
// (uart, pic, timer, speaker, dos, bios, guest, console); "all" turns every one on.
// Lines go to stderr as "[device] text".
#pragma once

#include <cstdarg>
#include <string>

// A QUILLPOST_TRACE value: unset, empty or a comma list of the device names
// and "all". A word that names no device is refused with a one-line reason,
// so a mistyped trace is not silently empty.
bool CheckTraceSetting(const char* value, std::string& error);

// Whether traffic of this device is traced (read from the environment once).
bool TraceOn(const char* device);

// Some trace is asked for (set once at start-up). While none is, a Trace
// costs this one load: the timer and the PIC trace on every tick.
extern const bool gTraceAny;

// printf-style line for the device, written only when its trace is on.
void TraceLine(const char* device, const char* format, ...) __attribute__((format(printf, 2, 3)));
#define Trace(...) (gTraceAny ? TraceLine(__VA_ARGS__) : void())
