#pragma once

// Pixel-exact comparison of a render with the picture a test expects. On a mismatch the actual
// render, the expected picture and a difference picture are written as PNG files next to the
// test's output (the directory in KEL_TEST_OUTPUT_DIR, else the working directory, which CTest
// sets to the test's build directory), and the failure message names them.

#include <gtest/gtest.h>

#include <string>

#include "image.h"

namespace kel::testing {

// name: a file-name stem for the pictures, unique within the test program.
::testing::AssertionResult ImagesEqual(const Image& actual, const Image& expected,
                                       const std::string& name);

// The difference picture: pixels that differ in red, the others as a dim grey of the expected.
Image DifferencePicture(const Image& actual, const Image& expected);

}  // namespace kel::testing
