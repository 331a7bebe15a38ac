import { render } from 'preact';
import { createDesktopApi } from './bridge/desktop-api';
import { resolveTransport } from './bridge/transport';
import { AppModel } from './frame/app-model';
import { AppFrame } from './frame/AppFrame';
import './theme/theme.css';

const ROOT_MISSING = 'Orvel Tavren Desktop root element is missing';

const root = document.getElementById('root');
if (!root) throw new Error(ROOT_MISSING);

const transport = resolveTransport();
const model = new AppModel(createDesktopApi(transport), transport);
render(<AppFrame model={model} />, root);
model.start();
