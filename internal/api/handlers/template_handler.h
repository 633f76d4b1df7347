// TemplateHandler: the management routes of configuration templates under
// "/api/v1/controller/template/". Each handler reads the request, calls the
// one TemplateService with the user id "system" and answers a bare JSON
// object (no envelope). Holds only references; shared by every request.
#pragma once

#include <memory>

#include "internal/services/template_service.h"
#include "pkg/logger/logger.h"
#include "platform/http/context.h"

namespace qelvar::handlers {

// The largest import file the two import routes accept.
inline constexpr size_t kImportBodyLimit = 32u << 20;

class TemplateHandler {
 public:
  TemplateHandler(std::shared_ptr<services::TemplateService> service, const logger::Logger& log);

  void ListTemplates(http::Context& c);
  void GetTemplateTags(http::Context& c);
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
