#pragma once

#include <sync/sw_sync.h>
