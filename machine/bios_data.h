// The BIOS data area at 0040:0000 and the video memory layout, as an IBM
// PC/AT BIOS keeps them.
#pragma once

#include <cstdint>

constexpr uint16_t kBiosSegment = 0x0040;
constexpr uint16_t kBdaComBase = 0x00;       // 4 words: COM1-COM4 base ports, 0 = absent
constexpr uint16_t kBdaEquipment = 0x10;     // word, see below
constexpr uint16_t kBdaVideoMode = 0x49;     // byte: 03h colour text, 07h monochrome
constexpr uint16_t kBdaColumns = 0x4A;       // word: text columns
constexpr uint16_t kBdaPageSize = 0x4C;      // word: bytes per video page
constexpr uint16_t kBdaPageStart = 0x4E;     // word: offset of the active page
constexpr uint16_t kBdaCursorPos = 0x50;     // 8 words: column (low), row (high) per page
constexpr uint16_t kBdaCursorShape = 0x60;   // word: end line (low), start line (high)
constexpr uint16_t kBdaActivePage = 0x62;    // byte
constexpr uint16_t kBdaCrtcPort = 0x63;      // word: 3D4h colour, 3B4h monochrome
constexpr uint16_t kBdaTickCount = 0x6C;     // dword: timer ticks since midnight
constexpr uint16_t kBdaMidnight = 0x70;      // byte: set when the count passed midnight
constexpr uint16_t kBdaRows = 0x84;          // byte: text rows - 1

// Equipment word: bit 1 coprocessor, bits 4-5 initial video mode (10b
// colour 80x25, 11b monochrome 80x25), bits 9-11 number of serial ports.
constexpr uint16_t kEquipVideoMask = 0x0030;
constexpr uint16_t kEquipVideoColor80 = 0x0020;
constexpr uint16_t kEquipVideoMono = 0x0030;
constexpr int kEquipSerialShift = 9;

// Ticks per day of the 18.2 Hz timer: the count wraps here at midnight.
constexpr uint32_t kTicksPerDay = 0x1800B0;

// Text video memory: four 4096-byte pages of 80x25 cells on a colour
// adapter, one page on a monochrome adapter.
constexpr uint16_t kColorVideoSegment = 0xB800;
constexpr uint16_t kMonoVideoSegment = 0xB000;
constexpr uint16_t kVideoPageBytes = 4096;
constexpr int kVideoPages = 4;
constexpr int kTextColumns = 80;
constexpr int kTextRows = 25;

// The system configuration table that INT 15h C0h points at (F000:E6F5 on
// IBM machines): word length, model, submodel, BIOS revision, features.
constexpr uint16_t kConfigTableSegment = 0xF000;
constexpr uint16_t kConfigTableOffset = 0xE6F5;
