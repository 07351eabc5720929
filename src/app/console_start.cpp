/*
 * Turns a console that cannot start into a warning and a null pointer, so a caller tests the
 * pointer and carries on instead of handling an error.
 */
#include "app/console_start.h"

namespace kestrune {

std::shared_ptr<console::LocalWeb> StartConsole(std::shared_ptr<Client> client,
                                                std::shared_ptr<Logger> log,
                                                boost::asio::any_io_executor io,
                                                Timing::ms headerLimit) {
  auto web = console::StartLocalWeb(std::move(client), log, std::move(io), headerLimit);
  if (web) return *web;
  log->Warn("本地管理界面启动失败：%v（穿透功能不受影响）", web.error());
  return nullptr;
}

}  // namespace kestrune
