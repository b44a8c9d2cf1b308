import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { offerPageEnd } from "./lib/bridge";
import { saveAllNow, unsavedSaves } from "./screens/noteSaves";
import "./style/tokens.css";
import "./style/components.css";
import "./style/screens.css";

offerPageEnd({ saveAll: saveAllNow, unsaved: unsavedSaves });

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
