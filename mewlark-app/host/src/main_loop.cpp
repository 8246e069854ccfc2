/*
 * Queues closures as one-shot GLib sources. Each is moved into a heap QueuedWork, which run_work
 * calls once and free_work deletes when GLib drops the source, even if it never ran.
 */
#include "main_loop.h"

#include <glib.h>

namespace mewlark::host::main_loop {

namespace {

struct QueuedWork {
  std::function<void()> work;
};

gboolean run_work(gpointer data) {
  static_cast<QueuedWork*>(data)->work();
  return G_SOURCE_REMOVE;
}

void free_work(gpointer data) { delete static_cast<QueuedWork*>(data); }

}  // namespace

void post(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, &run_work, new QueuedWork{std::move(work)}, &free_work);
}

uint64_t after(unsigned delay_ms, std::function<void()> work) {
  return g_timeout_add_full(G_PRIORITY_DEFAULT, delay_ms, &run_work, new QueuedWork{std::move(work)}, &free_work);
}

}  // namespace mewlark::host::main_loop
