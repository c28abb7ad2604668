// A private temporary directory per test, and a Server built on it without
// being started (the maps and the session store work without a database).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/logger.h"
#include "core/server.h"

namespace tunnel::testing {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "admin-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

class ServerTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto cfg = std::make_shared<Config>();
    cfg->DBPath = path("tunnel.db");
    cfg->SubdomainBase = "tunnel.example.net";
    auto log = std::make_shared<Logger>();
    log->setSinkForTest([](std::string_view) {});
    server_ = std::make_unique<Server>(io_.get_executor(), cfg, log, "");
  }
  void TearDown() override {
    server_.reset();
    TempDirTest::TearDown();
  }

  boost::asio::io_context io_;
  std::unique_ptr<Server> server_;
};

}  // namespace tunnel::testing
