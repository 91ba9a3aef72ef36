// The methods of ORVA.Admin, version 1, one per file, each called by the
// module's table (module.cpp) once its check admitted an administrator
// and AdminRequest::Begin passed. Each answers the request exactly once.
#pragma once

#include "admin/admin_request.h"

namespace orva::admin {

void Shares(AdminRequest& request);    // shares_method.cpp
void List(AdminRequest& request);      // list_method.cpp
void Create(AdminRequest& request);    // create_method.cpp
void Set(AdminRequest& request);       // set_method.cpp
void Delete(AdminRequest& request);    // delete_method.cpp
void Schedule(AdminRequest& request);  // schedule_method.cpp
void Space(AdminRequest& request);     // space_method.cpp

}  // namespace orva::admin
