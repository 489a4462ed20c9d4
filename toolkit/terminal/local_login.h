#pragma once

// Local mode: the sysop gives the caller's name and graphics at the console.
void LocalLogin();
