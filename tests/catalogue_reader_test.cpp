// The catalogue reader in-process: every form it knows, whole and in pieces.
#include <gtest/gtest.h>

#include "scan/catalogue/dat.hpp"
