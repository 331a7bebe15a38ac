// The shared theme comes first in the style sheet: the screens' own styles, imported by the screens,
// follow it and build on its rules.
import './ui/theme.css';
import { render } from 'preact';
import { createDesktopApi } from './bridge/desktop-api';
import { resolveTransport } from './bridge/transport';
import { AppFrame } from './frame/AppFrame';
import { AppModel } from './frame/app-model';

const ROOT_MISSING = 'Orvel Tavren Desktop root element is missing';

const root = document.getElementById('root');
if (!root) throw new Error(ROOT_MISSING);

const transport = resolveTransport();
const model = new AppModel(createDesktopApi(transport), transport);
render(<AppFrame model={model} />, root);
model.start();
