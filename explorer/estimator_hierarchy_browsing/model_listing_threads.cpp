/*
 * Runs one console request per task and leaves the answer in the task's own fields, which the
 * completion handler reads once the run is over. The generation and element_uuid are not part of
 * the request; they travel along so that the handler can tell which tree and row the answer is
 * for.
 */
#include "explorer/estimator_hierarchy_browsing/model_listing_threads.h"

namespace velmora {

ListModelPrefixesThread::ListModelPrefixesThread(QObject *parent, velmoracore::K8sConsoleClient console_client_,
                                                 bool only_with_model_write_access_, int generation_)
    : VMRThread(parent), console_client(std::move(console_client_)),
      only_with_model_write_access(only_with_model_write_access_), generation(generation_)
{
}

void ListModelPrefixesThread::_run()
{
    auto [list, result] = console_client.get_model_prefixes(only_with_model_write_access);
    model_prefixes = list;
    // The result is stored next to the list, so the handler can check for failure before it uses
    // the list.
    op_result = result;
}

ListModelsThread::ListModelsThread(QObject *parent, velmoracore::K8sConsoleClient console_client_, QString prefix_key_,
                                   QString element_uuid_, int generation_)
    : VMRThread(parent), console_client(std::move(console_client_)), prefix_key(std::move(prefix_key_)),
      element_uuid(std::move(element_uuid_)), generation(generation_)
{
}

void ListModelsThread::_run()
{
    auto [list, result] = console_client.get_models(prefix_key);
    models = list;
    op_result = result;
}

} // namespace velmora
