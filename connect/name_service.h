// The fallback bootstrap's entry as the connection road calls it when its first
// name-server search fails: asks the host's agent for the port of the name server and
// publishes it in the process environment as OSTNMSPORT, where the name-server client
// (nms_port_setting) reads it for the second search.
//
// folder is the agent's folder of the current user (a wide path). Answers true when the
// agent was reached, whether or not it told a port. Defined by the fallback bootstrap
// (connect/bootstrap/fallback_bootstrap.h, which also has start_name_service).
#pragma once

bool discover_name_server_port(const char16_t* folder);
