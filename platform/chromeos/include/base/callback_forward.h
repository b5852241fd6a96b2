#pragma once

#include <base/functional/callback.h>
