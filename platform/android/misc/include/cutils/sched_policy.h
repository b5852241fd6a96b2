#pragma once

#include <processgroup/sched_policy.h>
