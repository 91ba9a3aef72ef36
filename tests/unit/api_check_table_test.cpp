#include "module_fixture.h"
