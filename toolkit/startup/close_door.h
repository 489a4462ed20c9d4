#pragma once

// Says goodbye, writes the drop file back, releases the port and ends the
// program with exit code 0. Never returns.
[[noreturn]] void CloseDoor();
