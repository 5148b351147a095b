#include "ctrl/api_routes.h"

#include "ctrl/acc_routes.h"
#include "ctrl/device_routes.h"
#include "ctrl/login.h"

#include <iterator>

namespace {

void noop_cb(evhttp_request *, void *) noexcept {}

}  // namespace

// Every route of the local API.
const api_route API_ROUTES[] = {
    {"/test", noop_cb},
    {"/route/Login", login_request_cb},
    {"/route/AccLog", noop_cb},
    {"/route/BindCtrl", bind_ctrl_cb},
    {"/route/AccStatus", get_acc_status_cb},
    {"/route/AccInfo", get_acc_info_cb},
    {"/route/AccCtrl", do_acc_control_cb},
    {"/route/AccRecord", get_acc_record_cb},
    {"/route/DevList", get_dev_list_cb},
    {"/route/SetDevice", set_device_cb},
    {"/route/PlugInfo", get_plugin_info_cb},
    {"/route/Update", plugin_update_cb},
    {"/route/Uninstall", uninstall_cb},
};
const size_t API_ROUTE_COUNT = std::size(API_ROUTES);

void api_before_serving(ctrl_context *ctx) { restore_user_login(ctx); }
