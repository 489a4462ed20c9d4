// Code page 437 is the machine's character set (machine/cp437.h); the host's
// units that turn it into Unicode and back reach it here as well.
#pragma once

#include "machine/cp437.h"
