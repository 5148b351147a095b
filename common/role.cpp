#include "common/role.h"

namespace {
acc_role g_role = ACC_ROLE_PROXY;
}

void acc_set_role(acc_role role) { g_role = role; }
acc_role acc_get_role() { return g_role; }
