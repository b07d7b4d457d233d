// Project-wide choices: the presenter (voice, face, avatar profile from the
// catalogue), captions with their style, and the output size.
import { html } from "../../lib/html.js";
import { Checkbox, ColorInput, Select } from "../../components/fields.js";
import { catalog, catalogError, fallbackVoiceText, names } from "./catalog.js";

const CAPTION_STYLES = ["word_pop", "karaoke", "fade_emphasis", "typewriter", "rise_in", "stationary"];
const RESOLUTIONS = ["1920x1080", "1280x720", "3840x2160", "1080x1920", "1080x1080", "1080x1350"];

// The built-in render profiles, by id, in the engine's order.
export const RENDER_PROFILES = [
  { value: "hd_1080p", label: "HD 1080p (16:9)" },
  { value: "youtube_4k", label: "YouTube 4K (16:9)" },
  { value: "reels_9x16", label: "Reels/Shorts/TikTok (9:16)" },
  { value: "feed_1x1", label: "Feed square (1:1)" },
  { value: "feed_4x5", label: "Feed portrait (4:5)" },
];

// A list with the current value kept even when the catalogue lacks it.
const withCurrent = (list, value) => (value && !list.includes(value) ? [value, ...list] : list);

export function PresenterPanel({ editor }) {
  const p = editor.project.value;
  const c = catalog.value || {};
  const field = (name) => (value) => editor.set(name, value, { label: "Edit output settings", merge: name });
  const errors = editor.errors.value;
  return html`<section class="panel" id="presenter">
    <h3>Presenter, captions and output</h3>
    ${catalogError.value ? html`<p class="error">${catalogError.value}</p>` : null}
    <div class="grid3">
      <${Select} label="Voice" name="voice" value=${p.voice} error=${errors.voice}
        empty=${fallbackVoiceText(catalog.value)}
        options=${withCurrent(names(c.voices), p.voice)} onChange=${field("voice")} />
      <${Select} label="Face" name="face" value=${p.face} empty="Catalogue default" error=${errors.face}
        options=${withCurrent(names(c.faces), p.face)} onChange=${field("face")} />
      <${Select} label="Avatar profile" name="default_avatar_profile" value=${p.default_avatar_profile} empty="Catalogue default"
        options=${withCurrent(names(c.avatar_profiles), p.default_avatar_profile)} onChange=${field("default_avatar_profile")} />
    </div>
    <div class="grid3">
      <${Checkbox} label="Captions" name="captions" checked=${p.captions} onChange=${field("captions")} />
      ${p.captions
        ? html`<${Select} label="Caption style" name="caption_style" value=${p.caption_style} options=${CAPTION_STYLES}
              onChange=${field("caption_style")} />
            <${Select} label="Position" name="caption_position" value=${typeof p.caption_position === "number" ? "bottom" : p.caption_position}
              options=${["top", "center", "bottom"]} onChange=${field("caption_position")} />
            <${ColorInput} label="Accent" name="caption_accent" value=${p.caption_accent} nullable=${false} error=${errors.caption_accent}
              onChange=${field("caption_accent")} />`
        : null}
    </div>
    <div class="grid3">
      <${Select} label="Output size" name="output_resolution" value=${p.output_resolution} options=${RESOLUTIONS}
        onChange=${field("output_resolution")} />
    </div>
  </section>`;
}
