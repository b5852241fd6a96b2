#pragma once

#include <base/memory/scoped_refptr.h>
