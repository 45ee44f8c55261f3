// Registers a resource and an agent and makes one request: what a first program of a C++ user does.
#include <chrono>
#include <iostream>

#include "pallacorde/resource_manager.hpp"

int main() {
    using namespace pallacorde;
    ResourceManager manager;
    manager.register_resource(Resource(1, "gpu", ResourceCategory::GpuCompute, 2));
    Agent agent(0, "planner", PRIORITY_NORMAL);
    agent.declare_max_need(1, 2);
    const AgentId id = manager.register_agent(agent);
    const RequestStatus status = manager.request_resources(id, 1, 1, std::chrono::seconds(1));
    if (status != RequestStatus::Granted) {
        std::cerr << "request not granted\n";
        return 1;
    }
    std::cout << "granted\n";
    return 0;
}
