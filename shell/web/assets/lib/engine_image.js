// An engine picture shown in a page: fetched with the token as a blob of the
// page's own (the window's pages may show pictures from their own origin
// only, not from the engine's).
import * as api from "./api.js";
import { useEffect, useState } from "./html.js";

// The picture at the engine's `path` as an object URL; "" until it arrives,
// or when the engine has none. `load` fetches it (api.blobUrl unless told).
// The URL is let go when the path changes or the component goes.
export function useEngineImage(path, load = api.blobUrl) {
  const [src, setSrc] = useState("");
  useEffect(() => {
    let live = true;
    let url = "";
    setSrc("");
    load(path).then((u) => {
      url = u;
      if (live) setSrc(u);
      else URL.revokeObjectURL(u);
    }, () => {});
    return () => {
      live = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, [path]);
  return src;
}
