#pragma once

#include <sync/sync.h>
