#pragma once

#include <base/logging.h>
