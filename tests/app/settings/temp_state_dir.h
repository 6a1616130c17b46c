#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tolm::test {

// A fresh state directory for one test, named by TOLM_STATE_DIR while it lives.
class TempStateDir {
  public:
    TempStateDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "pellaro-settings-XXXXXX");
        dir_ = ::mkdtemp(templ.data());
        const char* old = std::getenv("TOLM_STATE_DIR");
        if (old) saved_ = old, had_ = true;
        ::setenv("TOLM_STATE_DIR", dir_.c_str(), 1);
    }
    ~TempStateDir() {
        if (had_)
            ::setenv("TOLM_STATE_DIR", saved_.c_str(), 1);
        else
            ::unsetenv("TOLM_STATE_DIR");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TempStateDir(const TempStateDir&) = delete;
    TempStateDir& operator=(const TempStateDir&) = delete;

    const std::filesystem::path& path() const { return dir_; }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

  private:
    std::filesystem::path dir_;
    std::string saved_;
    bool had_ = false;
};

}  // namespace tolm::test
