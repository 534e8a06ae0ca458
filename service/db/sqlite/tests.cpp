#include "service/db/sqlite/tests.hpp"
