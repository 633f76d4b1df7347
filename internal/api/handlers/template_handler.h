// TemplateHandler: the management routes of configuration templates under
// "/api/v1/controller/template/". Each handler reads the request, calls the
// one TemplateService with the user id "system" and answers a bare JSON
// object (no envelope). Holds only references; shared by every request.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/services/templates/templates.h"
#include "pkg/logger/logger.h"
#include "platform/http/context.h"

namespace qelvar::handlers {

// The largest import file the two import routes accept.
inline constexpr size_t kImportBodyLimit = 32u << 20;

// "attachment; filename=\"...\"" with the local time ("20060102_150405") put
// in place of the pattern's "%s".
std::string ExportDisposition(std::string_view pattern);

class TemplateHandler {
 public:
  TemplateHandler(std::shared_ptr<services::TemplateService> service, const logger::Logger& log);

  void ListTemplates(http::Context& c);
  void GetTemplateTags(http::Context& c);
  void ExportTemplates(http::Context& c);
  void ImportTemplates(http::Context& c);
  void CreateTemplate(http::Context& c);
  void ConvertToUCI(http::Context& c);
  void GetTemplate(http::Context& c);
  void UpdateTemplate(http::Context& c);
  void DeleteTemplate(http::Context& c);
  void CloneTemplate(http::Context& c);
  void PreviewTemplate(http::Context& c);

 private:
  std::shared_ptr<services::TemplateService> service_;
  logger::Logger log_;  // module "template_handler"
};

std::unique_ptr<TemplateHandler> NewTemplateHandler(std::shared_ptr<services::TemplateService> service,
                                                    const logger::Logger& log);

}  // namespace qelvar::handlers
