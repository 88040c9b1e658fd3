// See sys/time.h.
#pragma once
#include <stdint.h>
