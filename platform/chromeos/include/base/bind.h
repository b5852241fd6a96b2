#pragma once

#include <base/functional/bind.h>
