import { twice } from 'common';
export const answer = twice(21);
export default answer;
